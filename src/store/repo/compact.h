// Folding a device's journal into one checkpoint.
//
//   auto r = KR_TRY(vault.compact_journal(device, 500, std::nullopt, now_ms));
//   if (auto* done = std::get_if<CompactOutcome::Compacted>(&r.value)) ...
//
// Once at least `min_segments` segments follow the newest checkpoint, the
// checkpoint and those segments are folded into a new checkpoint that keeps,
// per path, the version last recorded (a deletion included) and, as Replaced
// records, the contents it superseded inside the history window. The new
// checkpoint is stored before anything is deleted, so a reader at any cursor
// sees a complete journal at every moment; the folded objects are deleted
// afterwards, and whatever a failed deletion leaves is taken by the next fold.
// Only the journal's owner compacts it.
//
// Given an AgeJudgement with this device's held clock, a record leaves for age
// only once it has also stayed in the journal for the whole window on that
// clock since this device first folded it (the fold stamps it then): a record
// is folded only after its version was replaced, so neither a wall clock
// running ahead here nor one running behind on the replacing writer can make
// it leave early.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

namespace kr::store {

struct CompactOutcome {
  // Fewer segments than the minimum: only the listing was read.
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct Compacted {
    uint64_t checkpoint_seq = 0;
    uint64_t entry_count = 0;
    uint64_t replaced_count = 0;
    uint64_t deleted_count = 0;
    bool operator==(const Compacted&) const = default;
  };
  std::variant<Nothing, Compacted> value;

  bool compacted() const { return std::holds_alternative<Compacted>(value); }
  bool operator==(const CompactOutcome&) const = default;
};

// What judging a replaced version by age may rely on besides the wall clock.
struct AgeJudgement {
  // This device's held clock now, in ms: it counts time asleep, never jumps
  // with the wall clock and keeps its count across restarts (not the time
  // the program was off), so a span measured on it never exceeds the time
  // that really passed. None: the wall clock is trusted alone.
  std::optional<int64_t> held_ms;
  // A window at least this long stays in force: a longer one lowered less
  // than the collector's grace ago, or "forever" while this device's clock
  // disagrees with the vault's records.
  std::chrono::seconds keep_floor{0};

  std::chrono::seconds window(std::chrono::seconds keep) const { return std::max(keep, keep_floor); }
};

// Keeps everything: no judging by age at all.
inline constexpr std::chrono::seconds kKeepForever{std::numeric_limits<int64_t>::max() / 1000};

// A span on the held clock, saturating: a stamp from a reset count reads as
// "just now", never as long ago.
inline int64_t held_since(int64_t held_now, int64_t stamp) {
  if (stamp >= held_now) return 0;
  int64_t d;
  return __builtin_sub_overflow(held_now, stamp, &d) ? std::numeric_limits<int64_t>::max() : d;
}

// The window in ms, saturating.
inline int64_t window_ms(std::chrono::seconds keep) {
  const int64_t s = std::max<int64_t>(keep.count(), 0);
  return s > std::numeric_limits<int64_t>::max() / 1000 ? std::numeric_limits<int64_t>::max() : s * 1000;
}

// now - keep in ms, saturating: a history window longer than the clock's
// range keeps everything instead of wrapping round to keep nothing.
inline int64_t history_cutoff_ms(int64_t now_ms, std::chrono::seconds keep) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t s = keep.count();
  if (s < 0) s = 0;
  if (s > std::numeric_limits<int64_t>::max() / 1000) return lo;
  int64_t keep_ms = s * 1000;
  return now_ms < lo + keep_ms ? lo : now_ms - keep_ms;
}

}  // namespace kr::store
