/*
 * Does the arithmetic of the engine's timers on pairs of seconds and nanoseconds, carrying and
 * borrowing so that nanoseconds stay below one second, and supplies the process-wide real clock.
 */
#include "engine/settle/clock.h"

#include <chrono>

#include "common/error.h"
#include "platform/boot_clock.h"

namespace kr::engine {

namespace {
constexpr uint32_t kNanos = 1'000'000'000;
}

Duration Duration::times(uint64_t factor) const {
  if (factor == 0) return {};
  unsigned __int128 total = (static_cast<unsigned __int128>(secs) * kNanos + nanos) * factor;
  unsigned __int128 limit = static_cast<unsigned __int128>(UINT64_MAX) * kNanos + (kNanos - 1);
  // The product can exceed even 128 bits; dividing it back exposes a wrap. Zero has returned
  // above, so the division is valid.
  if (total / factor != static_cast<unsigned __int128>(secs) * kNanos + nanos || total > limit) return max();
  return {static_cast<uint64_t>(total / kNanos), static_cast<uint32_t>(total % kNanos)};
}

uint64_t Duration::total_millis_saturated() const {
  // Stops early enough to leave room for the up to 999 ms added below.
  if (secs > UINT64_MAX / 1000 - 1) return UINT64_MAX;
  return secs * 1000 + nanos / 1'000'000;
}

Instant Instant::operator+(Duration d) const {
  uint64_t s = 0;
  uint32_t n = nanos + d.nanos;
  uint64_t carry = n >= kNanos ? 1 : 0;
  if (carry) n -= kNanos;
  if (__builtin_add_overflow(secs, d.secs, &s) || __builtin_add_overflow(s, carry, &s))
    fatal("instant out of range");
  return {s, n};
}

Duration Instant::since(Instant earlier) const {
  // Keeps the unsigned subtractions below from wrapping.
  if (*this <= earlier) return {};
  if (nanos >= earlier.nanos) return {secs - earlier.secs, nanos - earlier.nanos};
  // Borrows a second: from 3 s 200 ns to 5 s 100 ns is 1 s 999,999,900 ns.
  return {secs - earlier.secs - 1, nanos + kNanos - earlier.nanos};
}

namespace {
Instant instant_of(std::chrono::nanoseconds since_origin) {
  int64_t ns = since_origin.count();
  if (ns < 0) ns = 0;
  return {static_cast<uint64_t>(ns) / kNanos, static_cast<uint32_t>(static_cast<uint64_t>(ns) % kNanos)};
}

class SteadyClock : public Clock {
 public:
  Instant now() override { return instant_of(std::chrono::steady_clock::now().time_since_epoch()); }
  Instant boot_now() override { return instant_of(platform::BootClock::now().time_since_epoch()); }
};
}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace kr::engine
