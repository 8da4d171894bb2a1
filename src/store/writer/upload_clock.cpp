/*
 * Spaces out retries with doubling, capped waits that a stop flag can cut short, timed on the
 * clock the caller passes in.
 */
#include "store/writer/upload_clock.h"

#include <algorithm>
#include <thread>

namespace kr::store {

UploadClock::Instant SteadyUploadClock::now() { return std::chrono::steady_clock::now(); }
UploadClock::BootInstant SteadyUploadClock::boot_now() { return platform::BootClock::now(); }
void SteadyUploadClock::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::chrono::seconds retry_delay(uint32_t attempt) {
  // Capping the exponent keeps the shift defined for large attempts: 5 gives 32, while 6 and above
  // give 64, cut to 60.
  uint32_t exp = std::min<uint32_t>(attempt, 6);
  return std::chrono::seconds(std::min<int64_t>(int64_t{1} << exp, 60));
}

bool wait_for_retry(UploadClock& clock, std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  const auto deadline = clock.now() + delay;
  while (true) {
    // Tested before the deadline, so a set flag wins even over an elapsed delay.
    if (stop.load()) return false;
    auto now = clock.now();
    if (now >= deadline) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    clock.sleep(std::min(left, kStopPoll));
  }
}

}  // namespace kr::store
