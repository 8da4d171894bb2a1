/*
 * Checks the git layer against fixed inputs: names and object ids, blob hashes, the parsers of
 * git's output, the search for a path's repository, and the reading of HEAD and refs. The parsers
 * get strings with NUL separators built by hand, and HandMadeRepo writes a few files under ".git"
 * in a temporary folder, so the expected results follow from the text in each test. The last test
 * passes option-like values to the functions that take names from outside and expects them to be
 * refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/git/blob.h"
#include "engine/git/git.h"
#include "engine/git/head.h"
#include "engine/git/names.h"
#include "engine/git/roots.h"
#include "support/temp_dir.h"

namespace kr::engine::git {
namespace {

// The second id mixes lower and upper case, so the checks below also show that both are accepted.
const std::string kId1(40, 'a'), kId2 = "0123456789abcdef0123456789ABCDEF01234567";

TEST(Names, ObjectIdsAndBranchNames) {
  EXPECT_TRUE(is_object_id(kId1));
  EXPECT_TRUE(is_object_id(kId2));
  // 64 digits is the length of a SHA-256 id; lengths in between are not accepted, nor is 41.
  EXPECT_TRUE(is_object_id(std::string(64, 'f')));
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g",
                          std::string("--output=x"), std::string(), kId1 + "^{commit}"})
    EXPECT_FALSE(is_object_id(bad)) << bad;

  // A dash matters only at the start, so "main--output=x" is a branch name while "--output=x"
  // below is not. Bytes above 0x7f pass, as in the UTF-8 name here.
  for (const char* ok : {"main", "feature/x", "v1.2", "a-b_c", "caf\xc3\xa9", "x@y", "main--output=x"})
    EXPECT_TRUE(is_valid_branch_name(ok)) << ok;
  // These are names that git could take for an option or for revision syntax, or that its ref
  // rules forbid: ".." is a range, "~1" and "^" name parents, and ".lock" is the ending of git's
  // own lock files. "@" fails alone though "x@y" passes.
  for (const char* bad : {"", "--output=x", "-b", "HEAD", "a..b", ".hidden", "x/.y", "a.lock", "a/b.lock", "a b",
                          "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "a/", "/a", "a//b", "a.", "@", "a@{1}",
                          "tab\tname", "del\x7f"})
    EXPECT_FALSE(is_valid_branch_name(bad)) << bad;
  // A line feed becomes the four characters \x0a, so a quoted name cannot break a message into two
  // lines.
  EXPECT_EQ(quoted("a\"b\n"), "\"a\\\"b\\x0a\"");
}

TEST(BlobId, KnownIdsAndLineEnds) {
  // git hashes the header "blob <size>" and a NUL before the content, so even the empty file has
  // an id of its own.
  EXPECT_EQ(blob_id(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(blob_id("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
  std::string lf = "one\ntwo\n";
  // A file checked out with CRLF line ends must count as unchanged against a blob stored with LF.
  EXPECT_TRUE(blob_matches("one\r\ntwo\r\n", blob_id(lf)));
  EXPECT_TRUE(blob_matches(lf, blob_id(lf)));
  EXPECT_FALSE(blob_matches("one\rtwo\n", blob_id(lf)));          // a lone CR is not a line end
  // Only the CR directly before the LF is dropped; the two after "a" are content and stay on both
  // sides.
  EXPECT_TRUE(blob_matches("a\r\rb\r\n", blob_id("a\r\rb\n")));
  EXPECT_FALSE(blob_matches("other\n", blob_id(lf)));
}

TEST(Parse, TreeBlobsSkipsOtherTypesAndMalformedRecords) {
  // Of six records three are kept: the submodule, the empty record and the one without a tab are
  // dropped. The path starts after the first tab, so a later tab belongs to it, and the last
  // record counts without a closing NUL.
  std::string out = std::string("100644 blob ") + kId1 + "\tsrc/a.txt" + '\0' +
                    "160000 commit " + kId2 + "\tsub" + '\0' + '\0' +
                    "100755 blob " + kId2 + "\twith space\tand tab" + '\0' +
                    "no tab here" + '\0' + "100644 blob " + kId1 + "\tlast";
  auto blobs = parse_tree_blobs(out);
  EXPECT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs.at("src/a.txt"), kId1);
  EXPECT_EQ(blobs.at("with space\tand tab"), kId2);
  EXPECT_EQ(blobs.at("last"), kId1);
}

TEST(Parse, DiffPathsPairsMetaAndPath) {
  std::string zero(40, '0');
  // Each entry takes two records, the modes and ids and then the path. The stray NUL after "link"
  // must not shift that pairing, ":short A" is dropped together with its path, and the last one
  // has no path, which leaves four entries.
  std::string out = ":000000 100644 " + zero + " " + kId1 + " A" + '\0' + "added.txt" + '\0' +
                    ":100644 120000 " + kId1 + " " + kId2 + " T" + '\0' + "link" + '\0' + '\0' +
                    ":100644 000000 " + kId2 + " " + zero + " D" + '\0' + "gone" + '\0' +
                    ":short A" + '\0' + "skipped" + '\0' +
                    ":160000 160000 " + kId1 + " " + kId2 + " M" + '\0' + "sub" + '\0' +
                    ":100644 100644 " + kId1 + " " + kId2 + " M" + '\0';  // no path record
  auto d = parse_diff_paths(out);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].path, "added.txt");
  EXPECT_EQ(d[0].old, std::nullopt);
  EXPECT_EQ(d[0].new_, kId1);
  EXPECT_FALSE(d[0].special);
  // One side is enough: only the new mode, 120000, is a symbolic link here.
  EXPECT_TRUE(d[1].special);
  EXPECT_EQ(d[2].new_, std::nullopt);
  EXPECT_EQ(d[3].path, "sub");
  EXPECT_TRUE(d[3].special);
}

// Keys are folders relative to the synced root, with "" for the root itself. The deepest key above
// the path wins, so "a/b" beats "a"; a key equal to the path does not enclose it, and "A" does not
// match "a".
TEST(RepoOf, NearestEnclosingKeyByBytes) {
  struct Case {
    std::set<std::string> roots;
    std::string path;
    std::optional<std::string> repo;
  } cases[] = {
      {{"a", ""}, "a/b/c.txt", "a"},
      {{"a", "a/b"}, "a/b/c.txt", "a/b"},
      {{"a/b/c.txt"}, "a/b/c.txt", std::nullopt},
      {{"A"}, "a/b/c.txt", std::nullopt},
      {{""}, "top.txt", ""},
      {{"a"}, "a", std::nullopt},
      {{}, "a/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_of(c.roots, c.path), c.repo) << c.path;
  EXPECT_EQ(repo_dir("/f", ""), "/f");
  EXPECT_EQ(repo_dir("/f", "a/b"), "/f/a/b");
}

class HandMadeRepo : public ::testing::Test {
 protected:
  // No HEAD is written here, so read() gives nothing until a test adds one.
  void SetUp() override { std::filesystem::create_directories(dir / ".git/refs/heads"); }
  void write(const std::string& rel, const std::string& text) { test::write_text(dir / rel, text); }
  std::optional<HeadState> read() { return head(dir.str()); }
  test::TempDir dir;
};

TEST_F(HandMadeRepo, LooseAndPackedRefsSymbolicChainsAndDetachedHeads) {
  write(".git/HEAD", "ref: refs/heads/main\n");
  // "main2" stands before "main" and has another id, so a match by prefix would give kId2. The CR
  // line ends and the "^" line, which holds a tag's peeled id, must not disturb the search.
  write(".git/packed-refs", "# pack-refs with: peeled fully-peeled sorted\r\n" + kId2 + " refs/heads/main2\n" +
                                kId1 + " refs/heads/main\r\n^" + kId2 + "\n");
  auto s = read();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(s->head, kId1);
  EXPECT_EQ(s->busy, std::nullopt);

  write(".git/refs/heads/main", "ref: refs/heads/other\n");  // loose symbolic ref wins over packed
  write(".git/refs/heads/other", kId2 + "\n");
  EXPECT_EQ(read()->head, kId2);

  // A HEAD outside refs/heads names no branch but still has a commit.
  write(".git/HEAD", "ref: refs/tags/v1\n");
  write(".git/refs/tags/v1", kId1);
  EXPECT_EQ(read()->branch, std::nullopt);
  EXPECT_EQ(read()->head, kId1);

  std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  write(".git/HEAD", upper + "\n");
  EXPECT_EQ(read(), (HeadState{std::nullopt, upper, std::nullopt}));
  // An unreadable value in HEAD gives an empty state, unlike a missing HEAD, which gives none.
  write(".git/HEAD", "garbage\n");
  EXPECT_EQ(read(), (HeadState{}));

  // A ref that would leave the git folders is not read as a file.
  write("outside", kId1);
  // The file exists and holds a valid id, so it is the check of the name that keeps it from being
  // found.
  EXPECT_EQ(resolve_ref((dir / ".git").string(), (dir / ".git").string(), "../outside"), std::nullopt);
}

TEST_F(HandMadeRepo, BusyMarkersInOrderAndUnreadableRepositories) {
  write(".git/HEAD", kId1);
  write(".git/MERGE_HEAD", kId2);
  EXPECT_EQ(read()->busy, "a merge is in progress");
  // Both markers are present now, and the lock is the one reported.
  write(".git/index.lock", "");
  EXPECT_EQ(read()->busy, "git is working in this repository");
  std::filesystem::create_directories(dir / ".git/rebase-merge");
  std::filesystem::remove(dir / ".git/index.lock");
  std::filesystem::remove(dir / ".git/MERGE_HEAD");
  EXPECT_EQ(read()->busy, "a rebase is in progress");

  std::filesystem::remove(dir / ".git/HEAD");
  EXPECT_EQ(read(), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / ".git/HEAD").c_str(), 0600), 0);  // would block an open until a writer came
  EXPECT_EQ(read(), std::nullopt);
  test::TempDir plain;
  EXPECT_EQ(head(plain.str()), std::nullopt);
  test::write_text(plain / ".git", "not a pointer");
  EXPECT_EQ(head(plain.str()), std::nullopt);
  test::write_text(plain / ".git", "gitdir: nowhere");
  EXPECT_EQ(head(plain.str()), std::nullopt);
}

TEST_F(HandMadeRepo, HeadCacheReadsOncePerPass) {
  write(".git/HEAD", kId1);
  HeadCache cache;
  EXPECT_EQ(cache.state(dir.str(), "")->head, kId1);
  write(".git/HEAD", kId2);
  // The new HEAD stays unseen until clear(), so one pass works with one state of the repository.
  EXPECT_EQ(cache.state(dir.str(), "")->head, kId1);
  EXPECT_EQ(cache.state(dir.str(), "missing"), std::nullopt);
  cache.clear();
  EXPECT_EQ(cache.state(dir.str(), "")->head, kId2);
}

TEST(Follow, RefusesValuesBeforeStartingGit) {
  test::TempDir dir;  // not a repository: nothing would run anyway
  auto r = follow(dir.str(), "--output=x", kId1, kId2, follow_message("PC"), {});
  // The text is compared because a folder without a repository gives an error as well.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "not a valid branch name: \"--output=x\"");
  EXPECT_FALSE(follow(dir.str(), "main", "--all", kId2, "m", {}).has_value());
  EXPECT_FALSE(is_ancestor(dir.str(), kId1, "-h").has_value());
  EXPECT_FALSE(has_commit(dir.str(), "--batch"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_EQ(follow_message("Work PC"), "Kestrune: follow Work PC");
  // An empty list succeeds even in a folder where command() gives an error.
  auto none = hash_objects(dir.str(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kr::engine::git
