// The engine's git beside configuration that another computer of the vault
// may have written: git's own files in a synced home, and git directories in
// synced folders. Every program such configuration names leaves a marker
// file when it runs; none may appear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/git/git.h"
#include "engine/git/head.h"
#include "engine/git/synced.h"
#include "support/env_guard.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::engine::git {
namespace {

namespace fs = std::filesystem;

class SyncedGitConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolate_git(home_dir);
    fs::create_directories(marks);
    origin = tmp.str() + "/origin";
    git_ok(tmp.str(), {"init", "-q", "-b", "main", origin});
    c1 = commit(origin, "a.txt", "1\n");
    c2 = commit(origin, "a.txt", "2\n");
    repo = tmp.str() + "/work/r";
    git_ok(tmp.str(), {"clone", "-q", "--", origin, repo});
    git_ok(repo, {"reset", "-q", "--hard", c1});
  }

  std::string git_ok(const std::string& dir, std::vector<std::string> args) {
    auto r = test::run_git(dir, std::move(args));
    EXPECT_TRUE(r.ok) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string commit(const std::string& dir, const std::string& file, const std::string& text) {
    test::write_text(fs::path(dir) / file, text);
    git_ok(dir, {"add", "--", file});
    git_ok(dir, {"commit", "-q", "-m", file});
    return git_ok(dir, {"rev-parse", "HEAD"});
  }
  // A program (in the synced home unless told) that leaves the marker `name`.
  std::string marker_program(const std::string& name, std::string dir = {}) {
    std::string path = (dir.empty() ? home + "/bin" : dir) + "/" + name;
    test::write_text(path, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::vector<std::string> markers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir home_dir, tmp;
  test::EnvGuard guards[7] = {test::EnvGuard("HOME"), test::EnvGuard("XDG_CONFIG_HOME"),
                              test::EnvGuard("GIT_CONFIG_NOSYSTEM"), test::EnvGuard("GIT_AUTHOR_NAME"),
                              test::EnvGuard("GIT_AUTHOR_EMAIL"), test::EnvGuard("GIT_COMMITTER_NAME"),
                              test::EnvGuard("GIT_COMMITTER_EMAIL")};
  std::string home = home_dir.str(), xdg = home + "/config", marks = tmp.str() + "/marks";
  std::string origin, repo, c1, c2;
};

enum class Op { Fetch, StagedChanges, Follow, ObjectExists };

TEST_F(SyncedGitConfig, NothingThatSyncedGitConfigNamesRuns) {
  SyncedFolderClaim synced_home(home);
  std::string hooks = home + "/hooks";
  for (const char* hook : {"post-checkout", "post-index-change", "reference-transaction"}) marker_program(hook, hooks);
  const std::string ext = "ext::sh -c touch% '" + marks + "/ext'";

  struct Case {
    std::string file;  // which of git's global files holds the settings
    std::string text;
    Op op;
  };
  const std::string user = home + "/.gitconfig", config = xdg + "/git/config";
  const std::vector<Case> cases = {
      {config, "[core]\n\tfsmonitor = " + marker_program("fsmonitor") + "\n", Op::StagedChanges},
      {user, "[core]\n\tfsmonitor = " + marker_program("fsmonitor") + "\n\thooksPath = " + hooks + "\n", Op::Follow},
      {user, "[core]\n\tsshCommand = " + marker_program("ssh") + "\n[url \"ssh://nowhere.invalid/r\"]\n\tinsteadOf = " +
                 origin + "\n", Op::Fetch},
      {config, "[protocol]\n\tallow = always\n[url \"" + ext + "\"]\n\tinsteadOf = " + origin + "\n", Op::Fetch},
      {user, "[remote \"origin\"]\n\tpromisor = true\n\tuploadpack = " + marker_program("upload") + "\n",
       Op::ObjectExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(c.file, c.text);
    switch (c.op) {
      case Op::Fetch: {
        auto r = fetch(repo);  // the repository's own remote still fetches
        EXPECT_TRUE(r.has_value()) << r.error().text;
        break;
      }
      case Op::StagedChanges:
        EXPECT_EQ(has_staged_changes(repo), false);
        break;
      case Op::Follow: {
        auto r = follow(repo, "main", c1, c2, follow_message("PC"), {"a.txt"});
        EXPECT_TRUE(r.has_value()) << r.error().text;
        break;
      }
      case Op::ObjectExists:
        EXPECT_FALSE(object_exists(repo, std::string(40, '1')));
        break;
    }
    EXPECT_EQ(markers(), std::vector<std::string>{});
    fs::remove(c.file);
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
    git_ok(repo, {"reset", "-q", "--hard", c1});
  }
}

// Only what lies in a synced folder is left out: with ~/.config synced, the
// person's own ~/.gitconfig still chooses their ssh command.
TEST_F(SyncedGitConfig, APersonsOwnConfigOutsideSyncedFoldersStillCounts) {
  SyncedFolderClaim synced_config(xdg);
  test::write_text(xdg + "/git/config", "[core]\n\tfsmonitor = " + marker_program("fsmonitor") + "\n");
  test::write_text(home + "/.gitconfig", "[core]\n\tsshCommand = " + marker_program("ssh") +
                                             "\n[url \"ssh://nowhere.invalid/r\"]\n\tinsteadOf = " + origin + "\n");
  EXPECT_EQ(has_staged_changes(repo), false);
  EXPECT_EQ(fetch(repo).error().text, "git fetch failed");  // through the person's ssh command, which fails
  EXPECT_EQ(markers(), std::vector<std::string>{"ssh"});
}

// The person's own files may include files that lie in a synced folder; what
// those say counts for nothing, also when they appear after git first looked.
TEST_F(SyncedGitConfig, IncludesIntoASyncedFolderAreLeftOutToo) {
  const std::string dotfiles = tmp.str() + "/dotfiles";
  fs::create_directories(dotfiles);
  SyncedFolderClaim synced(dotfiles);
  // What the command line does not already turn off: an ssh command.
  const std::string extra = "[core]\n\tsshCommand = " + marker_program("ssh") +
                            "\n[url \"ssh://nowhere.invalid/r\"]\n\tinsteadOf = " + origin + "\n";
  struct Case {
    std::string including, text;  // a file of the person's own, and what it says
    bool repository_refused;
    bool xdg_synced = false;  // ~/.config synced too: only ~/.gitconfig is left to read
  };
  const std::vector<Case> cases = {
      {home + "/.gitconfig", "[include]\n\tpath = " + dotfiles + "/git/extra\n", false},
      {xdg + "/git/config", "[includeIf \"gitdir:" + tmp.str() + "/work/\"]\n\tpath = " +
                                        fs::relative(dotfiles + "/git/extra", xdg + "/git").string() + "\n",
       false},
      {home + "/.gitconfig", "[include]\n\tpath = ~/own\n", false},  // ~/own includes the synced file
      {repo + "/.git/config", "[include]\n\tpath = " + dotfiles + "/git/extra\n", true},
      {home + "/.gitconfig", "[include]\n\tpath = " + dotfiles + "/git/extra\n", false, true},
  };
  test::write_text(home + "/own", "[include]\n\tpath = " + dotfiles + "/git/extra\n");
  std::string own_config = test::read_text(repo + "/.git/config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.including);
    std::optional<SyncedFolderClaim> synced_xdg;
    if (c.xdg_synced) {
      synced_xdg.emplace(xdg);
      test::write_text(xdg + "/git/config", "[user]\n\tname = Synced\n");
    }
    test::write_text(c.including, (c.including.ends_with("/.git/config") ? own_config : "") + c.text);
    fs::remove(dotfiles + "/git/extra");
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(fetch(repo).has_value(), !c.repository_refused);
      test::write_text(dotfiles + "/git/extra", extra);  // written by another computer after the first look
    }
    EXPECT_EQ(markers(), std::vector<std::string>{});
    if (c.including.ends_with("/.git/config")) test::write_text(c.including, own_config);
    else fs::remove(c.including);
    fs::remove(xdg + "/git/config");
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
  }
}

// A ".git" file that leads into another synced folder: the git directory
// there may have been written by another computer.
TEST_F(SyncedGitConfig, AGitFileIntoAnotherSyncedFolderIsNoRepository) {
  const std::string a = tmp.str() + "/a", b = tmp.str() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  // A git directory moved into B, a bare repository kept in B with a
  // worktree in A, and a ".git" that is a link into B.
  git_ok(tmp.str(), {"clone", "-q", "--", origin, a + "/moved"});
  fs::rename(a + "/moved/.git", b + "/moved-git");
  test::write_text(a + "/moved/.git", "gitdir: " + b + "/moved-git\n");
  git_ok(tmp.str(), {"clone", "-q", "--bare", "--", origin, b + "/bare.git"});
  git_ok(b + "/bare.git", {"worktree", "add", "-q", a + "/wt", c1});
  git_ok(tmp.str(), {"clone", "-q", "--", origin, a + "/linked"});  // ".git" a link into B
  fs::rename(a + "/linked/.git", b + "/linked-git");
  fs::create_directory_symlink(b + "/linked-git", a + "/linked/.git");

  EXPECT_TRUE(head(a + "/wt", a).has_value());  // B not synced: an ordinary worktree
  SyncedFolderClaim synced_a(a), synced_b(b);
  for (const std::string& git_dir : {b + "/moved-git", b + "/bare.git", b + "/linked-git"}) {
    test::write_text(git_dir + "/config", test::read_text(git_dir + "/config") + "[core]\n\tfsmonitor = " +
                                              marker_program("fsmonitor") + "\n[remote \"origin\"]\n\tpromisor = true\n" +
                                              "\tuploadpack = " + marker_program("upload") + "\n");
  }
  for (const std::string& dir : {a + "/moved", a + "/wt", a + "/linked"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(git_dir_of(dir, a), std::nullopt);
    EXPECT_EQ(head(dir, a), std::nullopt);
    EXPECT_FALSE(object_exists(dir, std::string(40, '1')));
    EXPECT_FALSE(has_commit(dir, c1));
    EXPECT_FALSE(has_staged_changes(dir).has_value());
    EXPECT_FALSE(fetch(dir).has_value());
    (void)follow(dir, "main", c1, c2, "m", {});  // runs nothing: the markers below
  }
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kr::engine::git
