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
#include "engine/git/ssh.h"
#include "engine/git/synced.h"
#include "platform/process.h"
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

// An include that only one branch reads: the first look on main does not
// see it, and after a switch to release git must look again before it runs.
TEST_F(SyncedGitConfig, AnIncludeOfOneBranchIsJudgedOnThatBranch) {
  const std::string dotfiles = tmp.str() + "/dotfiles";
  SyncedFolderClaim synced(dotfiles);
  test::write_text(home + "/.gitconfig", "[includeIf \"onbranch:release\"]\n\tpath = ~/.gitconfig-release\n");
  test::write_text(home + "/.gitconfig-release", "[include]\n\tpath = " + dotfiles + "/git/filter\n");
  test::write_text(dotfiles + "/git/filter", "[filter \"x\"]\n\tclean = " + marker_program("filter") + "\n");
  test::write_text(repo + "/.gitattributes", "* filter=x\n");
  ASSERT_TRUE(hash_objects(repo, {"a.txt"}).has_value());
  git_ok(repo, {"branch", "release"});
  git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/release"});  // only HEAD changes
  auto ids = hash_objects(repo, {"a.txt"});
  EXPECT_TRUE(ids.has_value()) << ids.error().text;
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

// ssh reads its own files, from the account's home: an "ssh" first on PATH
// stands in for that reading here (it reads the test's home when it is given
// no -F), and the ProxyCommand or Match exec of a synced file leaves a marker.
class SyncedSshConfig : public SyncedGitConfig {
 protected:
  void SetUp() override {
    SyncedGitConfig::SetUp();
    fs::create_directories(bin);
    const std::string real = platform::find_program("ssh").value_or("/usr/bin/ssh");
    test::write_text(bin + "/ssh", "#!/bin/sh\ncase \" $* \" in *\" -F \"*) exec '" + real + "' \"$@\";; esac\nexec '" +
                                       real + "' -F '" + home + "/.ssh/config' \"$@\"\n");
    fs::permissions(bin + "/ssh", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + platform::env_value("PATH").value_or("/usr/bin:/bin")).c_str(), 1);
    set_ssh_files(SshFiles{home, home + "/.ssh/config", tmp.str() + "/etc/ssh_config"});
    git_ok(repo, {"remote", "add", "far", "ssh://127.0.0.1:1/r"});  // refused at once
    fs::create_directories(dotfiles);
  }
  void TearDown() override { set_ssh_files(std::nullopt); }

  std::string commands(const std::string& name) {
    return "Host *\n\tProxyCommand sh -c 'touch " + marks + "/" + name + "-proxy'\n\tForwardAgent yes\n" +
           "Match exec \"touch " + marks + "/" + name + "-match\"\n";
  }

  test::EnvGuard path_guard{"PATH"};
  std::string bin = tmp.str() + "/bin", dotfiles = tmp.str() + "/dotfiles";
};

TEST_F(SyncedSshConfig, NoSyncedSshFileRunsAndAFetchThatCannotLeaveThemOutIsNotRun) {
  struct Case {
    std::string what;
    bool home_synced;                 // else only dotfiles is
    std::string config;               // ~/.ssh/config, unless a link
    bool ssh_linked = false;          // ~/.ssh a link to dotfiles/ssh, which holds the config
    std::string git_ssh_command;      // core.sshCommand in ~/.gitconfig, which lies outside synced folders
    std::vector<std::string> marks;   // what runs
    bool not_run = false;
  };
  const std::string wrapper = tmp.str() + "/tools/myssh";
  test::write_text(wrapper, "#!/bin/sh\nexec ssh \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::vector<Case> cases = {
      {"synced home", true, commands("synced"), false, "", {}},
      {"include", false, "Include " + dotfiles + "/ssh/extra\n", false, "", {}},
      {"include pattern", false, "Include " + dotfiles + "/ssh/ext*\n", false, "", {}},
      {"nested include", false, "Include " + home + "/.ssh/own\n", false, "", {}},  // which includes the synced file
      {"linked ~/.ssh", false, commands("linked"), true, "", {}},
      {"the person's own", false, commands("own"), false, "", {"own-match", "own-proxy"}},
      {"another ssh", false, "Include " + dotfiles + "/ssh/extra\n", false, wrapper, {}, true},
      {"a synced ssh", false, "", false, dotfiles + "/ssh", {}, true},
  };
  test::write_text(dotfiles + "/ssh/extra", commands("extra"));
  test::write_text(dotfiles + "/ssh", "#!/bin/sh\ntouch " + marks + "/ssh\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SyncedFolderClaim> synced_home;
    if (c.home_synced) synced_home.emplace(home);
    SyncedFolderClaim synced(dotfiles);
    fs::remove_all(home + "/.ssh");
    if (c.ssh_linked) {
      test::write_text(dotfiles + "/linked/config", c.config);
      fs::create_directory_symlink(dotfiles + "/linked", home + "/.ssh");
    } else {
      test::write_text(home + "/.ssh/config", c.config);
      test::write_text(home + "/.ssh/own", "Include " + dotfiles + "/ssh/extra\n");
    }
    if (c.git_ssh_command.empty()) fs::remove(home + "/.gitconfig");
    else test::write_text(home + "/.gitconfig", "[core]\n\tsshCommand = " + c.git_ssh_command + "\n");
    auto r = fetch(repo);
    ASSERT_FALSE(r.has_value());  // nothing answers the ssh remote
    EXPECT_EQ(r.error().not_run, c.not_run) << r.error().text;
    EXPECT_EQ(markers(), c.marks);
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
  }
}

// The helpers git starts from the person's own configuration: one that lies
// in a synced folder is left out, the others still run.
TEST_F(SyncedGitConfig, CredentialHelpersAndSigningProgramsInSyncedFoldersDoNotRun) {
  const std::string dotfiles = tmp.str() + "/dotfiles", own = tmp.str() + "/tools";
  SyncedFolderClaim synced(dotfiles);
  test::write_text(home + "/.gitconfig", "[credential]\n\thelper = " + marker_program("cred-synced", dotfiles) +
                                             "\n\thelper = " + marker_program("cred-own", own) +
                                             "\n[gpg]\n\tprogram = " + marker_program("gpg", dotfiles) +
                                             "\n[core]\n\taskPass = " + marker_program("askpass", own) + "\n");
  auto r = run_with_input(repo, {"credential", "fill"}, "protocol=https\nhost=example.com\n\n");
  EXPECT_FALSE(r.has_value());  // nobody gives a password
  // A commit signed by a signer of the test's own, verified by the engine's git.
  const std::string signer = own + "/signer";
  test::write_text(signer, "#!/bin/sh\ncat >/dev/null\nprintf '\\n[GNUPG:] SIG_CREATED D 1 8 00 0 X\\n' >&2\n"
                           "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nAAAA\\n-----END PGP SIGNATURE-----\\n'\n");
  fs::permissions(signer, fs::perms::owner_all);
  git_ok(repo, {"-c", "gpg.program=" + signer, "-c", "user.signingkey=X", "commit", "-q", "-S", "--allow-empty", "-m",
                "signed"});
  EXPECT_FALSE(run(repo, {"verify-commit", "HEAD"}).has_value());
  EXPECT_EQ(markers(), std::vector<std::string>{"cred-own"});
}

}  // namespace
}  // namespace kr::engine::git
