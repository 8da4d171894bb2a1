// A clock that counts the time the computer spends asleep. The steady clock
// stops while the system is suspended, so a laptop that slept for days would
// believe only seconds had passed; whatever decides how far stored state can
// be trusted measures "how long since" on this clock instead.
//
//   auto at = platform::BootClock::now();
//   ... if (platform::BootClock::now() - at > limit) distrust();
#pragma once

#include <chrono>

namespace kr::platform {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  // Time since the system started, sleep included (CLOCK_BOOTTIME).
  static time_point now() noexcept;
};

}  // namespace kr::platform
