// Monotonic instants and durations of the engine's timers, and the clock that
// gives them (replaceable, so tests run on a clock they move by hand).
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>

namespace kr::engine {

// A span of time: whole seconds plus nanoseconds (always below 1e9).
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr Duration seconds(uint64_t s) { return {s, 0}; }
  static constexpr Duration millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  // Saturates at max() instead of wrapping.
  Duration times(uint64_t factor) const;
  uint64_t total_millis_saturated() const;
};

// A point on the monotonic clock, as seconds and nanoseconds since an
// arbitrary origin.
struct Instant {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  // An instant that does not fit is a broken invariant (fatal).
  Instant operator+(Duration d) const;
  // The time from earlier to this instant; zero when earlier is in fact later.
  Duration since(Instant earlier) const;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // The same kind of instant on a clock that goes on counting while the
  // computer sleeps, for every "how long since" that guards stored data.
  virtual Instant boot_now() = 0;
};

// The process's steady clock, and the boot clock beside it.
Clock& steady_clock();

// A clock that only moves when told to. The test's thread moves it while the
// engine's threads (the writer's uploads among them) read it. Its boot clock
// moves with it, and alone for a suspend.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Instant start = {1000, 0}) : now_(start) {}
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Instant boot_now() override {
    std::lock_guard lock(mu_);
    return now_ + asleep_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  // The computer slept for d: only the boot clock moves.
  void sleep_for(Duration d) {
    std::lock_guard lock(mu_);
    asleep_ = Duration{asleep_.secs + d.secs + (asleep_.nanos + d.nanos) / 1'000'000'000,
                       (asleep_.nanos + d.nanos) % 1'000'000'000};
  }
  void set(Instant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  Instant now_;
  Duration asleep_;
};

}  // namespace kr::engine
