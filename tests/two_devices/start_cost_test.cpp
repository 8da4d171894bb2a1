// What a start costs at the storage with many computers' journals and index
// segments in the vault: a new computer's first sync, a restart with nothing
// new, and a wake after a sleep longer than the writer's refresh limit. A
// restart and a wake read only what changed since this computer last
// looked, whatever the number of commits before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "platform/thread_name.h"
#include "store/repo/journal.h"
#include "store/restore/chunk_index.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/hooked_storage.h"
#include "two_devices.h"

namespace kr::test {
namespace {

using namespace std::chrono_literals;

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Another computer's history: `commits` commits of one small new file each,
// every one with its own pack, index segment and journal segment.
void commit_history(std::shared_ptr<const store::Vault> vault, const std::string& device, int commits,
                    const std::string& word = "commit") {
  ASSERT_TRUE(vault->register_device(device, "Computer " + device));
  auto writer = store::Writer::create(vault, device, {});
  ASSERT_TRUE(writer) << writer.error().display();
  for (int c = 0; c < commits; ++c) {
    const std::string text = device + " " + word + " " + std::to_string(c);
    store::Bytes bytes(text.begin(), text.end());
    store::CapturedFile f;
    f.path = device + "/f" + std::to_string(c) + ".txt";
    f.size = bytes.size();
    f.modified_ns = 1'000'000'000;
    f.hash = blake3::hash(bytes);
    f.at_ms = wall_now_ms();
    f.vv = store::VersionVector({{device, 1}});
    ASSERT_TRUE((*writer)->add_file(f, store::FileContent::buffer(bytes)));
    ASSERT_TRUE((*writer)->commit());
  }
  auto reports = (*writer)->finish(30s);
  ASSERT_TRUE(reports) << reports.error().display();
}

// Every storage call but the maintenance thread's, which keeps a schedule of
// its own on the real clock: its own, and its compaction's listing of this
// computer's journal, which runs bounded on a thread of its own (the
// writer's listing runs on the test's thread).
struct Counted {
  std::thread::id test = std::this_thread::get_id();
  std::atomic<bool> on{false};
  std::atomic<int> calls{0}, index_gets{0};
  HookedStorage::Hook hook = [this](std::string_view op, std::string_view key) {
    const bool compaction = op == "list" && key == "journal/new/" && std::this_thread::get_id() != test;
    if (on && platform::thread_name() != "maintenance" && !compaction) {
      ++calls;
      if (op == "get" && key.starts_with("index/")) ++index_gets;
    }
    return std::optional<store::Error>();
  };
  void start() {
    calls = 0;
    index_gets = 0;
    on = true;
  }
  int stop() {
    on = false;
    return calls;
  }
};

struct Costs {
  int first_sync = 0, first_sync_index_gets = 0, restart = 0, wake = 0;
};

Costs measure(int computers, int commits) {
  Costs costs;
  TempDir t;
  FolderVault fv;
  auto writers = open_vault(fv.make, true);
  if (!writers) return costs;
  {
    std::vector<std::jthread> others;
    for (int k = 1; k < computers; ++k)
      others.emplace_back([&, k] { commit_history(writers, "other-" + std::to_string(k), commits); });
  }
  if (::testing::Test::HasFatalFailure()) return costs;
  Counted counted;
  auto storage = std::make_unique<HookedStorage>(fv.make(), counted.hook);
  auto opened = store::Vault::open_with_passphrase(std::move(storage), "test passphrase");
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return costs;
  }
  auto vault = std::make_shared<const store::Vault>(std::move(*opened));
  const auto root = t / "root";
  const auto state = t / "state" / "state.db";
  std::filesystem::create_directories(root);

  {
    EngineHarness h;
    counted.start();
    EXPECT_TRUE(h.start(root, state, vault, "new"));
    costs.first_sync = counted.stop();
      costs.first_sync_index_gets = counted.index_gets;
    h.run_for(engine::Duration::seconds(5));
    h.engine->shutdown();
  }
  EXPECT_EQ(contents(root).size(), static_cast<size_t>((computers - 1) * commits));

  EngineHarness h;
  counted.start();
  EXPECT_TRUE(h.start(root, state, vault, "new"));
  costs.restart = counted.stop();
  EXPECT_EQ(h.engine->chunk_index().chunk_count(), static_cast<size_t>((computers - 1) * commits));
  h.run_for(engine::Duration::seconds(5));

  // Asleep past the writer's refresh limit (half the collector's grace):
  // the writer distrusts what it knows and asks for a reseed.
  h.clock.sleep_for(engine::Duration::seconds(13 * 3600));
  counted.start();
  // One pass: the refresh finds the writer's reseed due, and a pull is due.
  h.run_for(engine::Duration::seconds(10), engine::Duration::seconds(10));
  costs.wake = counted.stop();
  EXPECT_FALSE(h.engine->writer()->needs_reseed());
  EXPECT_EQ(h.engine->chunk_index().chunk_count(), static_cast<size_t>((computers - 1) * commits));
  h.engine->shutdown();
  return costs;
}

TEST(StartCost, ARestartAndAWakeReadWhatChangedNotEveryCommitEver) {
  for (int computers : {2, 5, 10, 20}) {
    SCOPED_TRACE(std::to_string(computers) + " computers");
    const Costs few = measure(computers, 3);
    const Costs many = measure(computers, 12);
    if (HasFatalFailure()) return;
    std::printf("%d computers: first sync %d calls (%d index reads), restart %d, wake after 13 h %d (12 commits each)\n",
                computers, many.first_sync, many.first_sync_index_gets, many.restart, many.wake);
    // Nothing new: the same cost after 3 commits or 20 of each computer.
    EXPECT_EQ(few.restart, many.restart);
    EXPECT_EQ(few.wake, many.wake);
    EXPECT_LT(many.restart, 50 + 10 * computers);
    EXPECT_LT(many.wake, 50 + 10 * computers);
    // A new computer reads each index segment once.
    EXPECT_EQ(many.first_sync_index_gets, (computers - 1) * 12);
  }
}

// Every current version that `device` wrote reads back from a fresh scan of
// the vault with the bytes its folder holds.
void every_version_reads_back(const store::Vault& vault, const std::string& device, const std::filesystem::path& root) {
  auto scan = vault.scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  int read = 0;
  for (const auto& [path, v] : store::model::current_version_list(scan->versions)) {
    if (v->vv.get(device) == 0 || v->chunks.empty()) continue;
    store::restore::Reader reader(vault, *scan, {v});
    auto bytes = store::restore::read_version(reader, *v);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_text(root / std::string(path))) << path;
    ++read;
  }
  EXPECT_GT(read, 0);
}

// The index a restart takes from the state is never trusted beyond the
// vault: a pack the collector deleted while this computer was off (its
// index segment first, then the pack and its markers), or a kept index of
// another vault whose keys happen to match, names no chunk as stored.
TEST(StartCost, AKeptIndexNeverNamesAChunkTheVaultLost) {
  for (bool other_vault : {false, true}) {
    SCOPED_TRACE(other_vault ? "tied to another vault" : "pack deleted while off");
    TempDir t;
    FolderVault first, second;
    auto vault = open_vault(first.make, true);
    ASSERT_TRUE(vault);
    commit_history(vault, "other", 1);
    const auto root = t / "root";
    const auto state = t / "state" / "state.db";
    std::filesystem::create_directories(root);
    {
      EngineHarness h;
      ASSERT_TRUE(h.start(root, state, vault, "new"));
      h.run_for(engine::Duration::seconds(5));
      ASSERT_EQ(contents(root).size(), 1u);
      h.engine->shutdown();
    }
    const std::string known = read_text(root / "other/f0.txt");
    if (other_vault) {
      // A vault made anew with the same key (chunk ids alike), where the
      // same device writes the same keys with other contents.
      auto made = store::Vault::create(second.make(), store::crypto::MasterKey(vault->master_key), "test passphrase",
                                       store::crypto::KdfCost{64, 1, 1});
      ASSERT_TRUE(made) << made.error().display();
      vault = std::make_shared<const store::Vault>(std::move(*made));
      commit_history(vault, "other", 1, "elsewhere");
      std::filesystem::remove_all(root / "other");
    } else {
      auto keys = vault->storage->list(store::model::index_prefix("other"));
      ASSERT_TRUE(keys && !keys->empty());
      for (const std::string& key : *keys) {
        auto segment = vault->get_index_segment(key);
        ASSERT_TRUE(segment);
        ASSERT_TRUE(vault->storage->remove(key));
        ASSERT_TRUE(vault->storage->remove(store::pack::key(segment->pack)));
      }
    }
    EngineHarness h;
    ASSERT_TRUE(h.start(root, state, vault, "new"));
    write_text(root / "again.txt", known);
    h.touched(root / "again.txt", engine::WatchKind::Created);
    h.run_for(engine::Duration::seconds(62));
    ASSERT_TRUE(h.wait_uploaded());
    h.engine->shutdown();
    every_version_reads_back(*vault, "new", root);
  }
}

}  // namespace
}  // namespace kr::test
