// The engine's side of its maintenance thread and of the version history:
// the thread runs while the engine is started, its events reach the log
// through the refresh, shutdown ends it in bounded time, and the versions
// table is built from the vault once per database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/lib/engine_impl.h"
#include "engine/state/keys.h"
#include "support/engine_harness.h"
#include "support/hooked_storage.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Uploads `texts` as successive versions of root/a.txt.
void upload_versions(test::EngineHarness& h, const fs::path& root, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    test::write_text(root / "a.txt", text);
    h.touched(root / "a.txt");
    h.run_for(Duration::seconds(62));
    ASSERT_TRUE(h.wait_uploaded());
  }
}

// Passes, in real time, until an event of this kind arrived.
bool wait_for(test::EngineHarness& h, std::string_view kind, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.pass();
    if (!h.of_kind(kind).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(MaintenanceWiring, CompactionOfTheFirstPassIsLoggedAndShutdownEndsTheThread) {
  TempDir t;
  fs::create_directories(t / "root");
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);
  auto state = t / "state" / "state.db";
  auto fold_early = [](EngineOptions& o) { o.compaction_min_segments = 1; };
  {
    test::EngineHarness h;
    h.configure = [](EngineOptions& o) { o.compaction_min_segments = 1000; };
    ASSERT_TRUE(h.start(t / "root", state, vault));
    EXPECT_TRUE(h.engine->maintenance_running());
    upload_versions(h, t / "root", {"one"});
    h.engine->shutdown();
  }

  // A new start: the thread's first pass folds the one segment.
  test::EngineHarness h;
  h.configure = fold_early;
  ASSERT_TRUE(h.start(t / "root", state, vault));
  ASSERT_TRUE(wait_for(h, "compacted"));
  auto compacted = h.of_kind("compacted");
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(compacted[0].detail, "journal folded into 1 entries, 1 objects replaced");
  auto log = h.engine->db().recent_log(100);
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::ranges::any_of(*log, [](const state::LogEntry& e) { return e.kind == "compacted"; }));

  // Only a hang takes this long: the thread's stop waits 2 s at most.
  auto begin = std::chrono::steady_clock::now();
  h.engine->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  EXPECT_FALSE(h.engine->maintenance_running());
  h.engine->refresh();  // no handle any more: nothing to drain
}

TEST(VersionsBuild, HistoryIsReadFromTheVaultOncePerDatabase) {
  TempDir t;
  fs::create_directories(t / "a");
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);
  {
    test::EngineHarness a;
    ASSERT_TRUE(a.start(t / "a", t / "state-a" / "state.db", vault, "dev-a"));
    upload_versions(a, t / "a", {"one", "two"});
    a.engine->shutdown();
  }

  struct Case {
    const char* name;
    bool ready_before;
    size_t rows;
  };
  for (const Case c : {Case{"never built", false, 2}, Case{"built before", true, 0}}) {
    SCOPED_TRACE(c.name);
    fs::path root = t / c.name / "root", state = t / c.name / "state" / "state.db";
    fs::create_directories(root);
    {
      // A database that read dev-a's journal before (so the pull adds
      // nothing) but has no versions table.
      auto db = state::open(state);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->meta_set("repo_id", vault->repo_id));
      ASSERT_TRUE(db->cursor_set("journal", "dev-a", 1000000));
      if (c.ready_before) {
        ASSERT_TRUE(db->meta_set(state::meta::versions_ready, "1"));
      }
    }
    test::EngineHarness b;
    ASSERT_TRUE(b.start(root, state, vault, "dev-b"));
    auto rows = b.engine->db().versions_of("a.txt");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.rows);
    EXPECT_EQ(**b.engine->db().meta_get(state::meta::versions_ready), "1");
    EXPECT_TRUE(b.of_kind("error").empty());
    b.engine->shutdown();
  }
}

TEST(VersionsBuild, AFailedScanIsReportedAndTriedAgainAtTheNextStart) {
  TempDir t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);
  {
    test::EngineHarness a;
    ASSERT_TRUE(a.start(t / "a", t / "state-a" / "state.db", vault, "dev-a"));
    upload_versions(a, t / "a", {"one", "two"});
    a.engine->shutdown();
  }
  auto state = t / "state-b" / "state.db";
  {
    auto db = state::open(state);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->meta_set("repo_id", vault->repo_id));
    ASSERT_TRUE(db->cursor_set("journal", "dev-a", 1000000));
  }
  std::atomic<bool> failing{true};
  // Only the whole-vault scan lists every journal at once.
  test::HookedStorage::Hook refuse_scan = [&](std::string_view op,
                                               std::string_view key) -> std::optional<store::Error> {
    if (failing && op == "list" && key == "journal/") return store::Error::backend("listing refused");
    return std::nullopt;
  };
  auto opened = store::Vault::open_with_passphrase(
      std::make_unique<test::HookedStorage>(std::make_unique<store::FolderStorage>((t / "vault").string()),
                                            refuse_scan),
      "test passphrase");
  ASSERT_TRUE(opened) << opened.error().display();
  auto hooked = std::make_shared<const store::Vault>(std::move(*opened));

  {
    test::EngineHarness b;
    ASSERT_TRUE(b.start(t / "b", state, hooked, "dev-b"));
    auto errors = b.of_kind("error");
    EXPECT_TRUE(std::ranges::any_of(errors, [](const EventLogEntry& e) {
      return e.detail.starts_with("reading the version history: ") && e.detail.ends_with("listing refused");
    }));
    EXPECT_EQ(*b.engine->db().meta_get(state::meta::versions_ready), std::nullopt);
    EXPECT_EQ(b.engine->db().versions_of("a.txt")->size(), 0u);
    b.engine->shutdown();
  }
  failing = false;
  test::EngineHarness b;
  ASSERT_TRUE(b.start(t / "b", state, hooked, "dev-b"));
  EXPECT_EQ(b.engine->db().versions_of("a.txt")->size(), 2u);
  EXPECT_EQ(**b.engine->db().meta_get(state::meta::versions_ready), "1");
  b.engine->shutdown();
}

}  // namespace
}  // namespace kr::engine
