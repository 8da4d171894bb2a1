// One scenario on any vault location: a writer stops between storing a
// batch's pack and its index segment (the computer went to sleep, or the
// storage held the call) while another device collects garbage, at times
// days on, or with its clock days fast. When the writer goes on, every
// version it reports committed restores byte for byte from a fresh handle,
// and keeps doing so through later collections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/blake3.h"
#include "common/time_text.h"
#include "store/gc/gc.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/hooked_storage.h"
#include "support/pseudo_random.h"
#include "support/suspendable_clock.h"

namespace kr::test {

struct CollectionSchedule {
  const char* name;
  std::vector<int> hours;  // the collector's clock at each collection, from now
  int writer_slept_hours;  // on the writer's boot clock meanwhile
  // The writer stops before its journal segment instead, after the index
  // segment: its device's journal stands still past the window, and the
  // collections take the pack nobody committed.
  bool before_journal = false;
};

inline const std::vector<CollectionSchedule>& collection_schedules() {
  static const std::vector<CollectionSchedule> schedules = {
      {"a day on", {25}, 25},
      {"condemned while it sleeps", {25, 50}, 50},
      {"condemned and deleted while it sleeps", {25, 50, 75, 100, 170}, 170},
      {"condemned and deleted while the storage holds it", {25, 50, 75, 100, 170}, 0},
      {"collector's clock two days fast", {48, 49}, 1},
      {"gone past the window before its journal", {1, 24 * 31 + 1, 24 * 32 + 2}, 24 * 33, true},
  };
  return schedules;
}

// `open(name)` gives a storage on the location `name` below the test's own,
// as often as asked; `early`: the held batch is a full pack that went to
// storage early with its index segment staged, else a batch stored at its
// commit.
inline void sleeping_writer_loses_nothing(const std::function<std::unique_ptr<store::Storage>(const std::string&)>& open,
                                          const std::string& name, const CollectionSchedule& schedule, bool early) {
  using namespace store;
  using namespace std::chrono_literals;
  constexpr int64_t kHour = 3'600'000;

  // Held once, at the moment the held batch's index segment (or journal
  // segment) would appear.
  const std::string held_key =
      schedule.before_journal ? model::segment_key("A", early ? 3 : 2) : model::index_key("A", 2);
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false, released = false, held_once = false;
  auto hooked = std::make_unique<HookedStorage>(open(name), [&](std::string_view op, std::string_view key) {
    if (op != "put" || key != held_key) return std::optional<Error>();
    std::unique_lock lock(mu);
    if (held_once) return std::optional<Error>();
    held_once = holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return std::optional<Error>();
  });
  auto created = Vault::create_fresh(std::move(hooked), "pass", crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created) << created.error().display();
  auto vault = std::make_shared<const Vault>(std::move(*created));
  auto collector = Vault::open_with_passphrase(open(name), "pass");
  ASSERT_TRUE(collector) << collector.error().display();

  auto clock = std::make_shared<SuspendableClock>();
  WriterOptions options;
  options.clock = clock;
  auto w = Writer::create(vault, "A", {}, options);
  ASSERT_TRUE(w) << w.error().display();
  Writer& writer = **w;
  gc::GcOptions gc_options;
  // As the engine sets it: half the grace.
  writer.set_refresh_limit(std::chrono::duration_cast<std::chrono::milliseconds>(gc_options.grace / 2));
  writer.reseed_known({}, {}, clock->boot_now());

  std::map<std::string, Bytes> contents;  // by path
  auto add = [&](const std::string& path, Bytes content) {
    CapturedFile f;
    f.path = path;
    f.size = content.size();
    f.hash = blake3::hash(content);
    f.at_ms = now_ms();
    f.vv = VersionVector({{"A", 1}});
    contents[path] = content;
    ASSERT_TRUE(writer.add_file(f, FileContent::buffer(content)));
  };
  // As the engine does: a batch given up is captured again, after a reseed
  // when the writer distrusts what it knows.
  std::map<std::string, FileVersion> committed;  // by path
  auto reseed = [&] {
    auto index = collector->read_index();
    auto condemned = collector->condemned_packs();
    ASSERT_TRUE(index && condemned);
    const std::unordered_set<std::string> out(condemned->begin(), condemned->end());
    std::unordered_map<ChunkId, std::string, ChunkIdHash> known;
    for (const auto& [id, at] : index->chunks.chunks)
      if (!out.contains(at.pack)) known.emplace(id, at.pack);
    writer.reseed_known(known, *condemned, clock->boot_now());
  };
  int recaptured = 0;
  auto take = [&] {
    for (UploadReport& r : writer.take_reports()) {
      if (auto* c = std::get_if<UploadReport::Committed>(&r.value))
        for (const FileVersion& v : c->versions) committed[v.path] = v;
      if (auto* again = std::get_if<UploadReport::Recapture>(&r.value)) {
        ++recaptured;
        if (writer.needs_reseed()) {
          ASSERT_NO_FATAL_FAILURE(reseed());
        }
        for (const FileVersion& v : again->versions) ASSERT_NO_FATAL_FAILURE(add(v.path, contents.at(v.path)));
        ASSERT_TRUE(writer.commit());
      }
    }
  };
  auto wait_committed = [&](const std::function<void()>& meanwhile) {
    for (int i = 0; i < 3000; ++i) {
      ASSERT_NO_FATAL_FAILURE(take());
      if (committed.size() == contents.size()) return;
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the writer never stored every version";
  };

  ASSERT_NO_FATAL_FAILURE(add("before", pseudo_random(50'000, 1)));
  ASSERT_TRUE(writer.commit());
  ASSERT_NO_FATAL_FAILURE(wait_committed({}));

  // The held batch is seq 2: the commit's own, or a full pack whose file's
  // version goes with the commit after it (seq 3).
  ASSERT_NO_FATAL_FAILURE(add("held", pseudo_random(early ? (17u << 20) : 200'000, 2)));
  ASSERT_TRUE(writer.commit());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return holding; }));
  }

  clock->suspend(std::chrono::hours(schedule.writer_slept_hours));
  std::unordered_map<std::string, int64_t> seen;
  const int64_t start = now_ms();
  int64_t last = start;
  auto collect = [&](int64_t at) {
    last = at;
    auto stats = collector->gc(gc_options, seen, "collector", at);
    ASSERT_TRUE(stats) << stats.error().display();
  };
  for (int h : schedule.hours) ASSERT_NO_FATAL_FAILURE(collect(start + h * kHour));
  if (schedule.before_journal) {
    auto packs = collector->storage->list("packs/");
    ASSERT_TRUE(packs) << packs.error().display();
    EXPECT_EQ(packs->size(), 1u) << "the held batch's pack was not collected";
  }

  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  // A marker the writer found stays until a collection sees its pack named:
  // the collector goes on collecting an hour at a time meanwhile.
  int64_t next = last;
  ASSERT_NO_FATAL_FAILURE(wait_committed([&] { collect(next += kHour); }));
  auto finished = writer.finish(10s);
  ASSERT_TRUE(finished) << finished.error().display();
  // Only a writer that slept past its refresh limit, or whose pack was
  // condemned while its index segment was on its way, gives a batch up: a
  // pack a collector may be deleting is never stored again under its name.
  const bool condemned = schedule.hours.size() > 1 && schedule.hours[1] - schedule.hours[0] >= 24;
  if (schedule.writer_slept_hours < 12 && !condemned) {
    EXPECT_EQ(recaptured, 0);
  }

  // Later collections take nothing that a committed version needs.
  ASSERT_NO_FATAL_FAILURE(collect(last + 2 * kHour));
  ASSERT_NO_FATAL_FAILURE(collect(last + 3 * 24 * kHour));
  ASSERT_NO_FATAL_FAILURE(collect(last + 6 * 24 * kHour));

  auto fresh = Vault::open_with_passphrase(open(name), "pass");
  ASSERT_TRUE(fresh) << fresh.error().display();
  auto scan = fresh->scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  std::vector<const FileVersion*> wanted;
  for (const auto& [path, v] : committed) wanted.push_back(&v);
  restore::Reader reader(*fresh, *scan, wanted);
  for (const auto& [path, v] : committed) {
    auto bytes = restore::read_version(reader, v);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().display();
    EXPECT_TRUE(*bytes == contents.at(path)) << path;
  }
}

// Every schedule, for both kinds of held batch.
inline void sleeping_writers_lose_nothing(
    const std::function<std::unique_ptr<store::Storage>(const std::string&)>& open) {
  int n = 0;
  for (const CollectionSchedule& schedule : collection_schedules())
    for (bool early : {false, true}) {
      SCOPED_TRACE(std::string(schedule.name) + (early ? ", full pack stored early" : ", batch stored at its commit"));
      sleeping_writer_loses_nothing(open, "case" + std::to_string(n++), schedule, early);
    }
}

}  // namespace kr::test
