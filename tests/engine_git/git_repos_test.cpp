// The git layer against real repositories made by the git executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "engine/git/blob.h"
#include "engine/git/git.h"
#include "engine/git/head.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::engine::git {

// GoogleTest finds this printer by argument-dependent lookup, so it sits outside the unnamed
// namespace below. A failed comparison then shows "busy (git is working in this repository)" and
// not raw bytes. A kind other than Moved or Busy prints as "staged".
void PrintTo(const FollowStop& s, std::ostream* os) {
  *os << (s.kind == FollowStop::Kind::Moved ? "moved" : s.kind == FollowStop::Kind::Busy ? "busy" : "staged");
  if (!s.busy.empty()) *os << " (" << s.busy << ")";
}

namespace {

namespace fs = std::filesystem;

// A clean git set-up whatever the machine has: no system or user config.
class GitRepos : public ::testing::Test {
 protected:
  // Runs once before the first test, because the git environment belongs to the whole process and
  // must be in place before any git child starts.
  static void SetUpTestSuite() {
    home_ = new test::TempDir;
    test::isolate_git(*home_);
  }
  static void TearDownTestSuite() { delete home_; }

  // Records a failure with EXPECT, since ASSERT cannot be used in a function that returns a value.
  // After a failed git call the test therefore goes on with an empty string.
  std::string git_ok(const std::string& dir, std::vector<std::string> args) {
    auto r = test::run_git(dir, std::move(args));
    EXPECT_TRUE(r.ok) << r.err;
    if (!r.ok) return {};
    // Only line ends at the back go, so "abc\n" from rev-parse compares equal to an id, while the
    // leading blank of a porcelain line such as " M a.txt" stays.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Naming the branch keeps the tests independent of git's default. The repository has no commit
  // yet, so HEAD points at a ref that does not exist.
  std::string init(const std::string& dir) {
    fs::create_directories(dir);
    git_ok(dir, {"init", "-q", "-b", "main"});
    return dir;
  }
  // Commits the whole index, not just the given file: whatever a test staged before goes into the
  // same commit, and several tests rely on that. Returns the full id of the new HEAD.
  std::string commit(const std::string& dir, const std::string& file, const std::string& text) {
    test::write_text(fs::path(dir) / file, text);
    git_ok(dir, {"add", "--", file});
    git_ok(dir, {"commit", "-q", "-m", "edit " + file});
    return git_ok(dir, {"rev-parse", "HEAD"});
  }

  // Shared by the whole suite; the environment test compares the child's HOME with it.
  static test::TempDir* home_;
  // GoogleTest builds a new fixture object for each test, so the tests can reuse names such as
  // "/r" without meeting each other's files.
  test::TempDir tmp;
};
test::TempDir* GitRepos::home_ = nullptr;

// An unborn branch is a normal state, not an error: the name comes from HEAD, and only the commit
// is absent.
TEST_F(GitRepos, FreshRepositoryHasABranchButNoHead) {
  std::string repo = init(tmp.str() + "/r");
  auto s = head(repo);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(s->head, std::nullopt);
  EXPECT_EQ(s->busy, std::nullopt);
}

// In a linked worktree HEAD is private, but branches live in the main repository's git directory.
// Reading the head must therefore combine two directories.
TEST_F(GitRepos, LinkedWorktreeReadsRefsFromItsCommonDirectory) {
  std::string repo = init(tmp.str() + "/main");
  std::string c1 = commit(repo, "a.txt", "one\n");
  std::string wt = tmp.str() + "/wt";
  git_ok(repo, {"worktree", "add", "-q", "-b", "side", wt});
  // Moves side only. With main left at c1, the two heads differ and a mix-up between the
  // directories would show.
  std::string c2 = commit(wt, "b.txt", "two\n");
  git_ok(repo, {"pack-refs", "--all"});  // side now lives in the main repository's packed-refs only
  // Makes sure the loose file is gone; with it still there, the lookup below could succeed without
  // reading packed-refs.
  ASSERT_FALSE(fs::exists(fs::path(repo) / ".git/refs/heads/side"));

  auto s = head(wt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->branch, "side");
  EXPECT_EQ(s->head, c2);
  auto m = head(repo);
  EXPECT_EQ(m->branch, "main");
  EXPECT_EQ(m->head, c1);

  // Busy markers belong to the worktree's own git directory.
  std::string wt_git = git_ok(wt, {"rev-parse", "--absolute-git-dir"});
  // Both markers are present, and the expected text is the one a lone index.lock gives in the
  // follow test, so the lock is reported ahead of the merge.
  test::write_text(fs::path(wt_git) / "index.lock", "");
  test::write_text(fs::path(wt_git) / "MERGE_HEAD", c1 + "\n");
  EXPECT_EQ(head(wt)->busy, "git is working in this repository");
  EXPECT_EQ(head(repo)->busy, std::nullopt);
}

TEST_F(GitRepos, SymbolicRefCycleFallsBackToGit) {
  std::string repo = init(tmp.str() + "/r");
  std::string c1 = commit(repo, "a.txt", "x\n");
  test::write_text(fs::path(repo) / ".git/refs/heads/loop1", "ref: refs/heads/loop2\n");
  test::write_text(fs::path(repo) / ".git/refs/heads/loop2", "ref: refs/heads/loop1\n");
  // The lookup must end with no value instead of circling between loop1 and loop2. Both directory
  // arguments are the same because this is not a linked worktree.
  EXPECT_EQ(resolve_ref(repo + "/.git", repo + "/.git", "refs/heads/loop1"), std::nullopt);
  test::write_text(fs::path(repo) / ".git/HEAD", "ref: refs/heads/loop1\n");
  auto s = head(repo);
  ASSERT_TRUE(s.has_value());
  // The branch name comes from the text of HEAD alone, so it is known even when the ref behind it
  // leads to no commit.
  EXPECT_EQ(s->branch, "loop1");
  EXPECT_EQ(s->head, std::nullopt);  // git refuses the cycle too
}

TEST_F(GitRepos, BlobIdsEqualGitHashObjectIncludingCrlfFiles) {
  std::string repo = init(tmp.str() + "/r");
  // Covers no content, both kinds of line end, bytes that are not text, and a large file. The
  // explicit length 4 is needed because the literal starts with a NUL, which would otherwise give
  // an empty string.
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"lf.txt", "a\nb\n"}, {"crlf.txt", "a\r\nb\r\n"}, {"bin", std::string("\0\xff\r\n", 4)},
      {"big", std::string(300000, 'q')}};
  std::vector<std::string> paths;
  for (const auto& [name, content] : files) {
    test::write_text(fs::path(repo) / name, content);
    paths.push_back(name);
  }
  // The ids come back in the order of the paths. The size is asserted before the loop, which
  // indexes both lists with the same i.
  auto ids = hash_objects(repo, paths);
  ASSERT_TRUE(ids.has_value()) << ids.error().text;
  ASSERT_EQ(ids->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(blob_id(files[i].second), (*ids)[i]) << files[i].first;

  // Checked in with autocrlf, the stored blob has LF ends; the CR LF file
  // still matches it.
  git_ok(repo, {"-c", "core.autocrlf=true", "add", "--", "crlf.txt"});
  git_ok(repo, {"commit", "-q", "-m", "crlf"});
  auto tree = tree_blobs(repo, git_ok(repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(tree.has_value()) << tree.error().text;
  // The six bytes "a\r\nb\r\n" were stored as the four bytes "a\nb\n", so hashing the file as it
  // is on disk would give a different id. blob_matches has to accept it all the same.
  EXPECT_EQ(tree->at("crlf.txt"), blob_id("a\nb\n"));
  EXPECT_TRUE(blob_matches("a\r\nb\r\n", tree->at("crlf.txt")));
  EXPECT_TRUE(object_exists(repo, tree->at("crlf.txt")));
  // A well-formed id that no object here has.
  EXPECT_FALSE(object_exists(repo, std::string(40, '1')));
}

TEST_F(GitRepos, QuestionsAndDiffs) {
  std::string repo = init(tmp.str() + "/r");
  std::string c1 = commit(repo, "a.txt", "1\n");
  fs::create_symlink("a.txt", fs::path(repo) / "link");
  // Left staged so that the next commit takes the link along with b.txt.
  git_ok(repo, {"add", "link"});
  std::string c2 = commit(repo, "b.txt", "2\n");
  EXPECT_TRUE(has_commit(repo, c1));
  // The object does exist, as the content of a.txt in c1, so has_commit must look at the type and
  // not only at existence.
  EXPECT_FALSE(has_commit(repo, blob_id("1\n")));  // a blob, not a commit
  EXPECT_EQ(is_ancestor(repo, c1, c2), true);
  EXPECT_EQ(is_ancestor(repo, c2, c1), false);
  // An id git doesn't know is an error, distinct from the plain "no" of the reversed pair above.
  auto unknown = is_ancestor(repo, c1, std::string(40, '2'));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text.starts_with("git merge-base: ")) << unknown.error().text;

  auto diff = diff_paths(repo, c1, c2);
  ASSERT_TRUE(diff.has_value()) << diff.error().text;
  // Entries come sorted by path, and the unchanged a.txt is absent. An added file has no old id,
  // and a symbolic link is marked special.
  ASSERT_EQ(diff->size(), 2u);
  EXPECT_EQ((*diff)[0].path, "b.txt");
  EXPECT_EQ((*diff)[0].old, std::nullopt);
  EXPECT_EQ((*diff)[0].new_, blob_id("2\n"));
  EXPECT_EQ((*diff)[1].path, "link");
  EXPECT_TRUE((*diff)[1].special);

  EXPECT_EQ(has_staged_changes(repo), false);
  test::write_text(fs::path(repo) / "a.txt", "changed\n");
  git_ok(repo, {"add", "a.txt"});
  EXPECT_EQ(has_staged_changes(repo), true);

  // With -q git fails without printing anything, so the error text is just the prefix with nothing
  // after it.
  auto failed = run(repo, {"rev-parse", "--verify", "-q", "--end-of-options", "no-such-ref"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "git rev-parse: ");
}

TEST_F(GitRepos, FollowMovesTheBranchAndBringsPathsToTheNewCommit) {
  // The new commit edits a.txt and "x*", adds n.txt, deletes g.txt and edits
  // xy, which (as the sync would) already holds the new content here.
  std::string repo = init(tmp.str() + "/r");
  // Stages the three files without committing; the commit of a.txt below takes them into c1.
  for (auto [file, text] : {std::pair{"g.txt", "g\n"}, {"x*", "1\n"}, {"xy", "1\n"}}) {
    test::write_text(fs::path(repo) / file, text);
    git_ok(repo, {"add", "--", file});
  }
  std::string c1 = commit(repo, "a.txt", "old\n");
  git_ok(repo, {"rm", "-q", "--", "g.txt"});
  test::write_text(fs::path(repo) / "x*", "2\n");
  test::write_text(fs::path(repo) / "xy", "2\n");
  test::write_text(fs::path(repo) / "n.txt", "n\n");
  git_ok(repo, {"add", "--", "x*", "xy", "n.txt"});
  std::string c2 = commit(repo, "a.txt", "new\n");
  // Puts the branch, index and files back at c1. This removes n.txt and restores g.txt, while c2
  // stays in the object store for the follow to reach.
  git_ok(repo, {"reset", "-q", "--hard", c1});
  test::write_text(fs::path(repo) / "xy", "2\n");

  // The list leaves out xy, whose file already has the content of c2. "x*" is a real file name
  // here, though as a pattern it would match xy too.
  auto moved = follow(repo, "main", c1, c2, follow_message("Work PC"), {"a.txt", "n.txt", "g.txt", "x*"});
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  // There are three outcomes: an error when the follow fails, a FollowStop when it declines to
  // move, and no value when the branch has moved.
  EXPECT_EQ(*moved, std::nullopt);
  EXPECT_EQ(head(repo)->head, c2);
  EXPECT_EQ(test::read_text(fs::path(repo) / "a.txt"), "new\n");
  EXPECT_EQ(test::read_text(fs::path(repo) / "n.txt"), "n\n");
  EXPECT_EQ(test::read_text(fs::path(repo) / "x*"), "2\n");
  EXPECT_FALSE(fs::exists(fs::path(repo) / "g.txt"));
  // Clean status shows that the index reached c2 as well, including the entry for xy, which was
  // not in the list.
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "Kestrune: follow Work PC");

  // Values that could be options never reach git.
  git_ok(repo, {"branch", "side", c1});
  auto option = follow(repo, "--output=x", c2, c1, "m", {});
  ASSERT_FALSE(option.has_value());
  EXPECT_EQ(option.error().text, "not a valid branch name: \"--output=x\"");
  // The branch side exists at c1, so it is the old id that gets refused here. The refusal is an
  // error and not a Moved stop, although HEAD is on main.
  EXPECT_FALSE(follow(repo, "side", "--stdin", c2, "m", {}).has_value());
  // A file named x would mean that "--output=x" had been taken as an option.
  EXPECT_FALSE(fs::exists(fs::path(repo) / "x"));
  EXPECT_EQ(git_ok(repo, {"rev-parse", "side"}), c1);
}

// A follow looks again right before it moves the branch: whatever changed
// since it was decided leaves the branch, the index and every file alone.
TEST_F(GitRepos, FollowMovesNothingWhenTheRepositoryChangedSinceTheCheck) {
  using K = FollowStop::Kind;
  struct Case {
    const char* name;
    // Applied to a repository at c1, after the decision to go to c2 would have been made.
    std::function<void(const std::string&)> change;
    FollowStop stop;
    bool staged;  // what has_staged_changes says
  };
  auto write = [](const std::string& repo, const char* file, const char* text) {
    test::write_text(fs::path(repo) / file, text);
  };
  const Case cases[] = {
      {"HEAD on another branch, with staged and unstaged edits",
       [&](const std::string& r) {
         // This case also has a staged edit, yet expects Moved: a HEAD that left the branch is
         // reported before staged changes.
         git_ok(r, {"checkout", "-q", "-b", "side"});
         write(r, "b.txt", "staged\n");
         git_ok(r, {"add", "b.txt"});
         write(r, "a.txt", "unstaged\n");
       },
       {K::Moved, {}}, true},
      {"a commit made here", [&](const std::string& r) { commit(r, "b.txt", "local\n"); }, {K::Moved, {}}, false},
      {"detached HEAD", [&](const std::string& r) { git_ok(r, {"checkout", "-q", "--detach"}); }, {K::Moved, {}},
       false},
      {"git at work", [&](const std::string& r) { write(r, ".git/index.lock", ""); },
       {K::Busy, "git is working in this repository"}, false},
      {"a staged edit",
       [&](const std::string& r) {
         write(r, "a.txt", "staged\n");
         git_ok(r, {"add", "a.txt"});
       },
       {K::Staged, {}}, true},
      {"an intent-to-add entry",
       [&](const std::string& r) {
         write(r, "n.txt", "new\n");
         // The index gets the path without its content, and that already counts as staged.
         git_ok(r, {"add", "-N", "n.txt"});
       },
       {K::Staged, {}}, true},
      {"a staged submodule pointer",
       [&](const std::string& r) {
         // The new commit in the inner repository changes nothing in the outer index until "sm" is
         // added, which stages the new pointer.
         commit(r + "/sm", "s.txt", "2\n");
         git_ok(r, {"add", "sm"});
       },
       {K::Staged, {}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repository, "/r0", "/r1" and so on, so no change leaks into the next.
    std::string repo = init(tmp.str() + "/r" + std::to_string(n++));
    // The inner repository needs a commit before the outer one can record a pointer to it.
    init(repo + "/sm");
    commit(repo + "/sm", "s.txt", "1\n");
    git_ok(repo, {"add", "sm"});  // a submodule's pointer, committed with the rest
    std::string c1 = commit(repo, "a.txt", "1\n");
    std::string c2 = commit(repo, "a.txt", "2\n");
    git_ok(repo, {"reset", "-q", "--hard", c1});
    c.change(repo);
    // The snapshots are taken after the change, because the follow must preserve that state and
    // not c1. In the local commit case, for example, main is already past c1.
    std::string status = git_ok(repo, {"status", "--porcelain"});
    std::string branch = git_ok(repo, {"rev-parse", "refs/heads/main"});
    std::string a_txt = test::read_text(fs::path(repo) / "a.txt");

    EXPECT_EQ(has_staged_changes(repo), c.staged);
    auto r = follow(repo, "main", c1, c2, follow_message("PC"), {"a.txt"});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.stop);
    // Only the busy case has this file; removing a missing path is not an error.
    fs::remove(fs::path(repo) / ".git/index.lock");
    EXPECT_EQ(git_ok(repo, {"rev-parse", "refs/heads/main"}), branch);
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), status);
    EXPECT_EQ(test::read_text(fs::path(repo) / "a.txt"), a_txt);
  }
}

TEST_F(GitRepos, AFollowThatFailsAfterTheMovePutsEverythingBack) {
  std::string repo = init(tmp.str() + "/r");
  std::string c1 = commit(repo, "a.txt", "1\n");
  std::string c2 = commit(repo, "a.txt", "2\n");
  git_ok(repo, {"reset", "-q", "--hard", c1});
  // A path that neither commit has makes the checkout fail after the ref moved.
  auto r = follow(repo, "main", c1, c2, follow_message("PC"), {"a.txt", "nowhere.txt"});
  // This is an error and not a FollowStop, since the checks passed and the failure came later.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("git checkout: ")) << r.error().text;
  EXPECT_EQ(git_ok(repo, {"rev-parse", "main"}), c1);
  // The newest reflog entry is the undo, which shows that the branch really moved and was then set
  // back by a second update.
  EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "Kestrune: undo");
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(test::read_text(fs::path(repo) / "a.txt"), "1\n");
}

TEST_F(GitRepos, FetchFromAnotherRepositoryAndItsFailure) {
  std::string origin = init(tmp.str() + "/origin");
  std::string c1 = commit(origin, "a.txt", "1\n");
  std::string clone = tmp.str() + "/clone";
  git_ok(tmp.str(), {"clone", "-q", "--", origin, clone});
  std::string c2 = commit(origin, "a.txt", "2\n");
  // Makes sure the commit is absent first, so that finding it later is due to the fetch.
  EXPECT_FALSE(has_commit(clone, c2));
  auto f = fetch(clone);
  ASSERT_TRUE(f.has_value()) << f.error().text;
  EXPECT_TRUE(has_commit(clone, c2));

  // A local path that does not exist makes the fetch fail without any network.
  git_ok(clone, {"remote", "set-url", "origin", tmp.str() + "/missing"});
  auto bad = fetch(clone);
  ASSERT_FALSE(bad.has_value());
  // The text is fixed and carries none of git's own output, unlike the errors of merge-base and
  // checkout above.
  EXPECT_EQ(bad.error().text, "git fetch failed");
}

// Takes the process description built for a git call and runs a shell with it instead, so that the
// child itself reports the environment it got.
TEST_F(GitRepos, FixedEnvironmentReachesTheChild) {
  std::string repo = init(tmp.str() + "/r");
  auto made = command(repo, {"status"});
  ASSERT_TRUE(made.has_value()) << made.error().text;
  platform::ProcessSpec spec = *made;
  EXPECT_EQ(spec.argv.front(), "git");
  EXPECT_EQ(spec.argv.back(), "status");
  EXPECT_EQ(spec.cwd, repo);
  // The fixed values win over what the caller's environment says.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  spec.argv = {"sh", "-c", "echo $GIT_TERMINAL_PROMPT $GCM_INTERACTIVE $GIT_OPTIONAL_LOCKS $LC_ALL $HOME"};
  auto env = platform::run_process(spec);
  // Cleared before the assertion, which may leave the test early, so later tests don't inherit the
  // values.
  unsetenv("LC_ALL");
  unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(env.has_value());
  // The first four values are fixed by the description, against the caller's "1" and
  // "de_DE.UTF-8"; HOME is the suite's own directory.
  EXPECT_EQ(env->out, "0 never 0 C " + home_->str() + "\n");
}

}  // namespace
}  // namespace kr::engine::git
