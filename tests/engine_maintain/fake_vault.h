// A vault for the maintenance thread's tests: journal segments counted in
// memory, devices listed as set, calls counted, failures and a blocking
// garbage collection on request.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/maintain/maintenance_vault.h"

namespace kr::engine::test {

using maintain::CompactStats;
using maintain::DeviceRecord;
using maintain::GcOptions;
using maintain::GcStats;

// Tests set the fields, run the code under test against the vault and read the counters back. Each
// overridden method takes mu, so calls may come from another thread; a test that touches fields
// while such a thread runs must hold mu itself. A failing compaction, listing or gc still counts,
// because the failure flags are checked after the bookkeeping.
struct FakeVault : maintain::MaintenanceVault {
  std::mutex mu;
  std::condition_variable cv;

  // journal: segments after the newest checkpoint
  uint64_t segments = 0;
  uint64_t checkpoint_entries = 0;
  int compact_calls = 0;
  uint64_t min_segments_seen = 0;
  bool compact_fails = false;
  bool compact_newer = false;  // meets records of a newer build
  store::AgeJudgement compact_age;  // as the last call passed it

  std::optional<std::chrono::seconds> keep = std::chrono::seconds(30 * 86400);
  std::vector<std::string> registered;
  std::vector<std::string> registered_names;
  bool register_fails = false;
  std::vector<DeviceRecord> device_list;
  bool devices_fail = false;
  int devices_calls = 0;

  int gc_calls = 0;
  GcStats gc_result;
  bool gc_fails = false;
  bool gc_newer = false;  // meets records of a newer build
  store::AgeJudgement gc_age;  // as the last call passed it
  std::string gc_marks_seen;  // added to seen by every gc
  bool gc_blocks = false;     // gc waits until release()
  bool in_gc = false;

  store::Result<std::optional<CompactStats>> compact_journal(std::string_view, uint64_t min_segments,
                                                             std::optional<std::chrono::seconds>, int64_t,
                                                             const store::AgeJudgement& age) override {
    std::lock_guard lock(mu);
    ++compact_calls;
    compact_age = age;
    min_segments_seen = min_segments;
    if (compact_fails) return std::unexpected(store::Error::backend("journal unreachable"));
    if (compact_newer) return std::unexpected(store::Error::newer_records());
    // At least one segment is needed even when min_segments is 0, so an empty journal gives an
    // empty optional: success with nothing done.
    if (segments < std::max<uint64_t>(min_segments, 1)) return std::optional<CompactStats>{};
    // With 10 checkpoint entries and 3 segments the stats are {13, 3}. They are built before the
    // counters change to 13 and 0.
    CompactStats stats{checkpoint_entries + segments, segments};
    checkpoint_entries += segments;
    segments = 0;
    return std::optional<CompactStats>{stats};
  }
  store::Result<std::chrono::seconds> keep_period(std::optional<std::chrono::seconds> override_period) override {
    std::lock_guard lock(mu);
    // An override wins before keep is looked at, so it succeeds even when keep is empty.
    if (override_period) return *override_period;
    if (!keep) return std::unexpected(store::Error::backend("settings unreadable"));
    return *keep;
  }
  store::Result<void> register_device(std::string_view id, std::string_view name) override {
    std::lock_guard lock(mu);
    if (register_fails) return std::unexpected(store::Error::backend("denied"));
    registered.emplace_back(id);
    registered_names.emplace_back(name);
    return {};
  }
  store::Result<std::vector<DeviceRecord>> devices() override {
    std::lock_guard lock(mu);
    ++devices_calls;
    if (devices_fail) return std::unexpected(store::Error::backend("listing failed"));
    return device_list;
  }
  store::Result<GcStats> gc(std::string_view, const GcOptions& options, std::unordered_map<std::string, int64_t>& seen,
                            int64_t now_ms) override {
    std::unique_lock lock(mu);
    ++gc_calls;
    gc_age = options.age;
    in_gc = true;
    cv.notify_all();
    // The wait gives up mu, so release() and other calls get in while gc is held. With gc_blocks
    // false it returns without unlocking, and no waiter sees in_gc true.
    cv.wait(lock, [&] { return !gc_blocks; });
    in_gc = false;
    // A mark already in seen keeps its older time, and the mark is added even when the gc then
    // fails.
    if (!gc_marks_seen.empty()) seen.emplace(gc_marks_seen, now_ms);
    if (gc_fails) return std::unexpected(store::Error::backend("pack listing failed"));
    if (gc_newer) return std::unexpected(store::Error::newer_records());
    return gc_result;
  }

  void release() {
    std::lock_guard lock(mu);
    gc_blocks = false;
    cv.notify_all();
  }
  // Needs gc_blocks set before the gc starts, and a release() afterwards to let it finish.
  void wait_in_gc() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_gc; });
  }
};

}  // namespace kr::engine::test
