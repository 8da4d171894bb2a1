// The settle scheduler: a changed path is captured only once it has been
// quiet for a while, paths of a group in a burst of changes are held back
// until the group cools, and paths that capture cannot take yet back off.
// In memory only; used on the folder runner thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/settle/clock.h"

namespace kr::engine {

struct SettleOptions {
  uint64_t hot_count = 20;                        // distinct paths within burst_window that make a group hot
  Duration quiet = Duration::seconds(2);          // a path is due this long after its latest touch
  Duration burst_window = Duration::seconds(2);   // how long a touch counts toward the hot test
  Duration hot_quiet = Duration::seconds(5);      // a hot group cools after this long without a touch
  Duration hot_max = Duration::seconds(60);       // longest hold of a queued path by a hot group
  Duration defer_base = Duration::seconds(1);     // first deferral
  Duration defer_max = Duration::seconds(60);     // cap on any deferral
  Duration new_file_wait = Duration::seconds(60); // read by capture, not by the scheduler
};

struct SettleEntry {
  std::string group;
  Instant deadline;
  Instant queued_at;
  std::optional<Instant> first_change;
  uint32_t defers = 0;
};

struct SettleGroup {
  std::optional<Instant> last_change;
  std::unordered_map<std::string, Instant> recent;
  std::set<std::pair<Instant, std::string>> recent_by_time;  // the same touches, oldest first
  bool hot = false;
};

// A path handed to capture; its entry has left the scheduler.
struct DuePath {
  std::string path;
  std::string group;
  std::optional<Instant> first_change;
  uint32_t defers = 0;
};

struct TakeDue {
  std::vector<DuePath> due;     // ascending by path bytes
  std::vector<std::string> cooled;  // ascending by name bytes
};

class Settle {
 public:
  explicit Settle(SettleOptions options) : options_(options) {}

  // True when this touch made the group hot.
  bool touch(std::string_view path, std::string_view group, Instant now);
  TakeDue take_due(Instant now, size_t limit);
  // When the next path or hot group needs attention; none when idle.
  std::optional<Instant> next_deadline() const;
  void defer(const DuePath& due, Instant now);
  void requeue_at(const DuePath& due, Instant at);
  // Queues a path without a first change.
  void reinsert(std::string_view path, std::string_view group, Instant at);

  // Whether a queued path was first changed between from and to: the rest
  // of a burst of changes, which its deletions wait for.
  bool has_changes_between(Instant from, Instant to) const;

  bool is_hot(std::string_view group) const;
  std::vector<std::string> hot_groups() const;
  size_t pending() const { return entries_.size(); }
  const SettleOptions& options() const { return options_; }

  // Read access for the engine's status and for tests.
  const SettleEntry* entry(std::string_view path) const;

 private:
  void drop_old_touches(SettleGroup& group, Instant now) const;

  std::unordered_map<std::string, SettleEntry> entries_;
  std::unordered_map<std::string, SettleGroup> groups_;
  SettleOptions options_;
};

// The folder runner's wait for watcher events: until the deadline, at most
// `longest`, and `longest` when there is none.
Duration runner_wait(std::optional<Instant> deadline, Instant now, Duration longest = Duration::millis(250));

}  // namespace kr::engine
