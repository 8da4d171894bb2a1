// Two real engines on one vault, each with a clone of one origin in its
// folder: a commit made on one computer reaches the other through the vault
// (its files by the sync, its head by the journal), and the other computer's
// maintenance thread moves its branch to match.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "engine/git/git.h"
#include "support/engine_harness.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;

class TwoEnginesFollow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new kr::test::TempDir;
    kr::test::isolate_git(*home_);
  }
  static void TearDownTestSuite() { delete home_; }

  std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    auto r = kr::test::run_git(dir.string(), std::move(args));
    EXPECT_TRUE(r.ok) << r.err;
    if (!r.ok) return {};
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string commit(const fs::path& repo, const std::string& file, const std::string& text) {
    kr::test::write_text(repo / file, text);
    git_ok(repo, {"add", "--", file});
    git_ok(repo, {"commit", "-q", "-m", "edit " + file});
    return git_ok(repo, {"rev-parse", "HEAD"});
  }

  // The runner's passes until the writer committed what capture took.
  static void settle(kr::test::EngineHarness& h) {
    h.run_for(Duration::seconds(62));
    ASSERT_TRUE(h.wait_uploaded());
  }

  // The "repos" status value's devices of the first repository, as
  // (device, state).
  static std::vector<std::pair<std::string, std::string>> summary(kr::test::EngineHarness& h) {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = h.engine->db().status_all();
    if (!all || !all->contains("repos")) return out;
    auto v = json::parse(all->at("repos"));
    if (!v || v->items.empty()) return out;
    for (const auto& d : v->items[0].find("devices")->items)
      out.emplace_back(d.find("device")->text, d.find("state")->text);
    return out;
  }

  static inline kr::test::TempDir* home_ = nullptr;
  kr::test::TempDir t;
};

TEST_F(TwoEnginesFollow, BFollowsACommitMadeOnAOnTheSameBranch) {
  fs::path origin = t / "origin.git", a_root = t / "a", b_root = t / "b";
  fs::create_directories(a_root);
  fs::create_directories(b_root);
  git_ok(t.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  git_ok(t.path(), {"clone", "-q", origin.string(), (a_root / "proj").string()});
  std::string base = commit(a_root / "proj", "base.txt", "base\n");
  git_ok(a_root / "proj", {"push", "-q", "origin", "main"});
  git_ok(t.path(), {"clone", "-q", origin.string(), (b_root / "proj").string()});

  auto vault_a = kr::test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault_a);
  auto opened = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>((t / "vault").string()),
                                                   "test passphrase");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto vault_b = std::make_shared<const store::Vault>(std::move(*opened));

  kr::test::EngineHarness a, b;
  ASSERT_TRUE(a.start(a_root, t / "state-a" / "state.db", vault_a, "dev-a"));
  ASSERT_TRUE(b.start(b_root, t / "state-b" / "state.db", vault_b, "dev-b"));
  EXPECT_TRUE(a.engine->maintenance_running());
  EXPECT_TRUE(b.engine->maintenance_running());
  for (int i = 0; i < 2; ++i) {
    settle(a);
    settle(b);
  }

  // A commits and pushes; its engine captures the new file and the new head.
  std::string next = commit(a_root / "proj", "feature.txt", "feature\n");
  git_ok(a_root / "proj", {"push", "-q", "origin", "main"});
  a.touched(a_root / "proj" / "feature.txt");
  settle(a);

  // B pulls, applies the file, and its maintenance thread (on real time)
  // follows; the refresh hands the event over.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < until && b.of_kind("followed").empty()) {
    b.run_for(Duration::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A few more passes: the follow is announced once.
  for (int i = 0; i < 30; ++i) {
    b.pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  fs::path repo_b = b_root / "proj";
  EXPECT_EQ(git_ok(repo_b, {"rev-parse", "main"}), next);
  EXPECT_NE(next, base);
  EXPECT_EQ(git_ok(repo_b, {"reflog", "-1", "--format=%gs", "main"}), "Kestrune: follow Test dev-a");
  EXPECT_EQ(kr::test::read_text(repo_b / "feature.txt"), "feature\n");
  EXPECT_EQ(git_ok(repo_b, {"status", "--porcelain"}), "");

  auto followed = b.of_kind("followed");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].path, "proj");
  EXPECT_EQ(followed[0].detail, "main moved to " + next.substr(0, 10) + " to match Test dev-a");
  auto log = b.engine->db().recent_log(1000);
  ASSERT_TRUE(log.has_value());
  int logged = 0;
  for (const auto& row : *log) logged += row.kind == "followed";
  EXPECT_EQ(logged, 1);

  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(summary(b), (std::vector<Row>{{"Test dev-a", "in sync"}}));

  b.engine->shutdown();
  a.engine->shutdown();
  EXPECT_FALSE(b.engine->maintenance_running());
}

}  // namespace
}  // namespace kr::engine
