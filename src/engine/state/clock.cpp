/*
 * Turns wall-clock time points into the integers that the state database stores. The millisecond
 * form splits off whole seconds first and stops at zero, while the nanosecond form keeps its sign.
 */
#include "engine/state/clock.h"

namespace kr::state {

int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

int64_t system_time_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace kr::state
