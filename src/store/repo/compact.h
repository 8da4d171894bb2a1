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
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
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
