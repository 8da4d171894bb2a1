// Capture inside real git repositories: the git tag of a version, groups
// per repository, and repositories that appear while the engine runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/git/git.h"
#include "engine/lib/engine_impl.h"
#include "support/engine_harness.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Runs an engine over a folder that holds git repositories, then checks how it groups paths and
// what it records in the vault. A test lays out the files first and starts the harness next. To
// see versions it lets the engine run and waits for the upload before it reads the journal, since
// the vault holds only what has been uploaded. The git environment is shared by the suite, while
// folders, vault and engine are new for each test.
class GitCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test::TempDir;
    // Set on the process itself, so that the git children the engine starts inherit it too. The
    // names are needed because an empty home has no user identity for commits.
    setenv("HOME", home_->str().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Test", 1);
    setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Test", 1);
    setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  }
  static void TearDownTestSuite() { delete home_; }

  std::string git(const fs::path& dir, std::vector<std::string> args) {
    auto r = test::run_git(dir.string(), std::move(args));
    EXPECT_TRUE(r.ok) << r.err;
    if (!r.ok) return {};
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Joins the files of every segment of device "dev-a" into one list, in journal order. The check
  // on segs is repeated because EXPECT does not stop the function.
  std::vector<store::FileVersion> journal() {
    std::vector<store::FileVersion> out;
    auto segs = vault->read_journal_after("dev-a", 0);
    EXPECT_TRUE(segs);
    if (segs)
      for (auto& s : *segs) out.insert(out.end(), s.files.begin(), s.files.end());
    return out;
  }

  static test::TempDir* home_;
  // Must stay ahead of root and vault, whose initialisers use it. Members are destroyed in reverse
  // order, so the harness goes first and the folder last.
  test::TempDir t;
  fs::path root = t / "root";
  std::shared_ptr<const store::Vault> vault = test::make_folder_vault(t / "vault");
  test::EngineHarness h;
};
test::TempDir* GitCapture::home_ = nullptr;

TEST_F(GitCapture, VersionsCarryTheRepositoryHeadAndTheBlobOfUnchangedContent) {
  fs::path repo = root / "proj";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_text(repo / "same.txt", "committed\n");
  write_text(repo / "edited.txt", "committed\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "first"});
  std::string head = git(repo, {"rev-parse", "HEAD"});
  std::string blob = git(repo, {"rev-parse", "HEAD:same.txt"});
  // Edited after the commit, so HEAD no longer holds this content.
  write_text(repo / "edited.txt", "changed since\n");
  write_text(root / "outside.txt", "no repository\n");

  ASSERT_TRUE(h.start(root, t / "state" / "state.db", vault));
  EXPECT_EQ(h.engine->repo_roots(), std::set<std::string>{"proj"});
  // The paths asked about need not exist. Outside a repository the group is the first folder,
  // "other" for "other/a.c", and a file directly in the root has the empty group.
  EXPECT_EQ(h.engine->group_of("proj/src/a.c"), "proj");
  EXPECT_EQ(h.engine->group_of("other/a.c"), "other");
  EXPECT_EQ(h.engine->group_of("top.txt"), "");
  h.run_for(Duration::seconds(3));
  ASSERT_TRUE(h.wait_uploaded());

  std::map<std::string, store::FileVersion> by_path;
  // A later version of a path replaces an earlier one.
  for (auto& v : journal()) by_path[v.path] = v;
  // Just the three written files; nothing from inside .git was captured.
  ASSERT_EQ(by_path.size(), 3u);
  ASSERT_TRUE(by_path["proj/same.txt"].git);
  EXPECT_EQ(by_path["proj/same.txt"].git->repo, "proj");
  EXPECT_EQ(by_path["proj/same.txt"].git->branch, "main");
  EXPECT_EQ(by_path["proj/same.txt"].git->head, head);
  EXPECT_EQ(by_path["proj/same.txt"].git->blob, blob);
  ASSERT_TRUE(by_path["proj/edited.txt"].git);
  // The tag is still there, but without a blob, because the content differs from the committed
  // one.
  EXPECT_EQ(by_path["proj/edited.txt"].git->blob, std::nullopt);
  EXPECT_FALSE(by_path["outside.txt"].git);
}

TEST_F(GitCapture, RepositoryMadeWhileRunningBecomesItsOwnGroup) {
  // An ordinary folder when the engine starts, so there is no repository root yet.
  fs::create_directories(root / "later");
  ASSERT_TRUE(h.start(root, t / "state" / "state.db", vault));
  EXPECT_TRUE(h.engine->repo_roots().empty());
  git(root / "later", {"init", "-q", "-b", "main"});
  // Reports the new .git as a watch event, after which the list of repositories is already up to
  // date.
  h.touched(root / "later" / ".git", WatchKind::Created);
  EXPECT_EQ(h.engine->repo_roots(), std::set<std::string>{"later"});
  EXPECT_EQ(h.engine->group_of("later/deep/x"), "later");
  // Deleted before the event is sent, so the engine finds no repository there when it looks.
  fs::remove_all(root / "later" / ".git");
  h.touched(root / "later" / ".git", WatchKind::Removed);
  EXPECT_TRUE(h.engine->repo_roots().empty());
}

// Every git child the process starts, the engine's own object checks as well
// as the maintenance thread's fetch, knows an open engine's folder as synced:
// a ".git" file leading into its data makes no repository.
TEST_F(GitCapture, AnOpenEnginesFolderIsSyncedDataForEveryGitChild) {
  fs::path repo = root / "proj";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // Moves the git directory to an ordinary folder inside the root. The path in the new ".git" file
  // is relative to proj, so "../store" leads to it.
  fs::rename(repo / ".git", root / "store");
  write_text(repo / ".git", "gitdir: ../store\n");
  fs::path marker = t / "marker";
  // The script leaves a marker file when run, which tells whether git read the configuration in
  // the store.
  write_text(t / "ssh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  // Without the execute permission the script could never run, and the missing marker would prove
  // nothing.
  fs::permissions(t / "ssh", fs::perms::owner_all);
  // Appended to the existing settings so that the store remains a valid git directory. An ssh
  // address makes a fetch call the script.
  write_text(root / "store" / "config", test::read_text(root / "store" / "config") + "[core]\n\tsshCommand = " +
                                            (t / "ssh").string() + "\n[remote \"origin\"]\n\turl = ssh://nowhere.invalid/r\n");

  // The engine has to be open before the git calls, since that is what makes its folder known as
  // synced.
  ASSERT_TRUE(h.start(root, t / "state" / "state.db", vault));
  EXPECT_FALSE(git::fetch(repo.string()).has_value());
  // This id would be missing from the store anyway, so the marker check below is what shows the
  // configured command did not run.
  EXPECT_FALSE(git::object_exists(repo.string(), std::string(40, '1')));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kr::engine
