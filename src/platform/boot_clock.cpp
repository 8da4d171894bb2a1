#include "platform/boot_clock.h"

#include <time.h>

namespace kr::platform {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME cannot fail on any kernel this runs on; the monotonic
  // clock is the fallback that keeps time moving if it ever did.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kr::platform
