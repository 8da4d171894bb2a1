// Time as the upload thread sees it: a monotonic clock and a sleep, injected
// so that tests run retry waits without really waiting, and a clock that
// counts time asleep for every "how long since" that decides whether stored
// state is still trusted (a test moves it alone to stand for a suspend).
//
//   if (!wait_for_retry(clock, retry_delay(attempt), stop)) return Stop;
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/boot_clock.h"

namespace kr::store {

class UploadClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using BootInstant = platform::BootClock::time_point;
  virtual ~UploadClock() = default;
  virtual Instant now() = 0;
  virtual BootInstant boot_now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The real steady and boot clocks and a real sleep.
class SteadyUploadClock final : public UploadClock {
 public:
  Instant now() override;
  BootInstant boot_now() override;
  void sleep(std::chrono::milliseconds d) override;
};

// 2, 4, 8, 16, 32, 60, 60, ... seconds for attempts 1, 2, 3, ...
std::chrono::seconds retry_delay(uint32_t attempt);

// How often a waiting thread looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{50};

// Sleeps in steps of kStopPoll until the delay has passed; false as soon as
// the stop flag is found set.
bool wait_for_retry(UploadClock& clock, std::chrono::milliseconds delay, const std::atomic<bool>& stop);

}  // namespace kr::store
