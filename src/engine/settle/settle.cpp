/*
 * Holds changed paths back until they have been quiet long enough, and holds whole groups back
 * while many of their paths change at once. touch records a change and may turn a group hot;
 * take_due cools groups and removes the due paths; the caller can put those back with defer or
 * requeue_at. next_deadline tells when take_due next has something to do.
 */
#include "engine/settle/settle.h"

#include <algorithm>

#include "common/error.h"

namespace kr::engine {

namespace {
}

// recent and recent_by_time describe the same touches and must change together. The latter is
// ordered by time, so the loop can stop at the first touch inside the window.
void Settle::drop_old_touches(SettleGroup& group, Instant now) const {
  while (!group.recent_by_time.empty()) {
    auto oldest = group.recent_by_time.begin();
    if (now.since(oldest->first) < options_.burst_window) break;
    group.recent.erase(oldest->second);
    group.recent_by_time.erase(oldest);
  }
}

bool Settle::touch(std::string_view path, std::string_view group_name, Instant now) {
  Instant deadline = now + options_.quiet;
  std::string key(path);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A path touched without pause still comes due once it has waited
    // hot_max from its first queued touch: a log written every second syncs
    // about once a minute instead of only when its writer stops.
    it->second.deadline = std::min(deadline, it->second.queued_at + options_.hot_max);
    // A fresh change starts the backoff over.
    it->second.defers = 0;
    it->second.group = group_name;
  } else {
    entries_.emplace(key, SettleEntry{std::string(group_name), deadline, now, now, 0});
  }
  SettleGroup& group = groups_[std::string(group_name)];
  if (!group.last_change || *group.last_change < now) group.last_change = now;
  drop_old_touches(group, now);
  // Each path counts once, however often it is touched, so one busy file does not make its group
  // hot by itself unless hot_count is that low.
  auto [it, added] = group.recent.try_emplace(key, now);
  if (!added) {
    // Needs the old time to find the entry, so it comes before the overwrite.
    group.recent_by_time.erase({it->second, key});
    it->second = now;
  }
  group.recent_by_time.emplace(now, std::move(key));
  // Returns true only on the step from cool to hot.
  if (!group.hot && group.recent.size() >= options_.hot_count) {
    group.hot = true;
    return true;
  }
  return false;
}

TakeDue Settle::take_due(Instant now, size_t limit) {
  TakeDue out;
  // Groups cool before paths are picked, so a group's paths can be released in the same call.
  for (auto it = groups_.begin(); it != groups_.end();) {
    SettleGroup& g = it->second;
    bool quiet_enough = !g.last_change || now.since(*g.last_change) >= options_.hot_quiet;
    if (g.hot && quiet_enough) {
      g.hot = false;
      out.cooled.push_back(it->first);
    }
    drop_old_touches(g, now);
    if (!g.hot && g.recent.empty())
      it = groups_.erase(it);
    else
      ++it;
  }

  // Paths are noted first and extracted afterwards, as removing the current entry would break the
  // iteration.
  std::vector<const std::string*> taken;
  for (const auto& [path, e] : entries_) {
    if (taken.size() >= limit) break;
    if (now < e.deadline) continue;
    auto g = groups_.find(e.group);
    // A hot group cannot hold a path longer than hot_max from its queueing.
    bool held = g != groups_.end() && g->second.hot && now.since(e.queued_at) < options_.hot_max;
    if (!held) taken.push_back(&path);
  }
  out.due.reserve(taken.size());
  for (const std::string* path : taken) {
    auto node = entries_.extract(*path);
    if (node.empty()) fatal("listed above");
    SettleEntry& e = node.mapped();
    out.due.push_back(DuePath{std::move(node.key()), std::move(e.group), e.first_change, e.defers});
  }
  std::sort(out.due.begin(), out.due.end(), [](const DuePath& a, const DuePath& b) { return a.path < b.path; });
  std::sort(out.cooled.begin(), out.cooled.end());
  return out;
}

std::optional<Instant> Settle::next_deadline() const {
  std::optional<Instant> best;
  auto consider = [&](Instant t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& [path, e] : entries_) {
    auto g = groups_.find(e.group);
    if (g != groups_.end() && g->second.hot && g->second.last_change) {
      // The hold ends at cooling or at hot_max, whichever is first, but the path's own deadline
      // still applies.
      Instant release = std::min(*g->second.last_change + options_.hot_quiet, e.queued_at + options_.hot_max);
      consider(std::max(e.deadline, release));
    } else {
      consider(e.deadline);
    }
  }
  // A hot group without queued paths still needs a wake-up to be reported as cooled.
  for (const auto& [name, g] : groups_)
    if (g.hot && g.last_change) consider(*g.last_change + options_.hot_quiet);
  return best;
}

void Settle::defer(const DuePath& due, Instant now) {
  // A path queued again meanwhile keeps its newer entry.
  if (entries_.contains(due.path)) return;
  // Doubles per deferral: a base of 2 s after 3 deferrals gives 16 s, before the cap by defer_max.
  // The shift stops at 16.
  Duration delay = options_.defer_base.times(uint64_t{1} << std::min<uint32_t>(due.defers, 16));
  delay = std::min(delay, options_.defer_max);
  uint32_t defers = due.defers == UINT32_MAX ? UINT32_MAX : due.defers + 1;
  entries_.emplace(due.path, SettleEntry{due.group, now + delay, now, due.first_change, defers});
}

// Unlike defer, leaves the deferral count as it was.
void Settle::requeue_at(const DuePath& due, Instant at) {
  if (entries_.contains(due.path)) return;
  entries_.emplace(due.path, SettleEntry{due.group, at, at, due.first_change, due.defers});
}

// Carries no first change, so has_changes_between ignores it.
void Settle::reinsert(std::string_view path, std::string_view group, Instant at) {
  std::string key(path);
  if (entries_.contains(key)) return;
  entries_.emplace(std::move(key), SettleEntry{std::string(group), at, at, std::nullopt, 0});
}

bool Settle::has_changes_between(Instant from, Instant to) const {
  for (const auto& [path, e] : entries_)
    if (e.first_change && *e.first_change >= from && *e.first_change <= to) return true;
  return false;
}

bool Settle::is_hot(std::string_view group) const {
  auto g = groups_.find(std::string(group));
  return g != groups_.end() && g->second.hot;
}

std::vector<std::string> Settle::hot_groups() const {
  std::vector<std::string> out;
  for (const auto& [name, g] : groups_)
    if (g.hot) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const SettleEntry* Settle::entry(std::string_view path) const {
  auto it = entries_.find(std::string(path));
  return it == entries_.end() ? nullptr : &it->second;
}

// A deadline already past gives zero, so the caller does not wait.
Duration runner_wait(std::optional<Instant> deadline, Instant now, Duration longest) {
  if (!deadline) return longest;
  return std::min(deadline->since(now), longest);
}

}  // namespace kr::engine
