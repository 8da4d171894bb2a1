/*
 * Checks the ignore rules and directory signatures against real files in temporary directories.
 * judge lists each directory from the root down, handing the stacks on, and judges only the last
 * component of the path. The JudgeEntry tests use it for precedence and for rule files that must
 * stay unread; the signature test passes one directory's listing to signature_in. Each test builds
 * its whole tree before the first listing, so a new case needs its files written above the table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scan/listing.h"
#include "scan/rules.h"
#include "support/temp_dir.h"

namespace kr::scan {
namespace {

namespace fs = std::filesystem;
using R = ExclusionReason;

// Judges root/rel the way the scanner does: every directory on the way is
// listed with the stacks of the one above it.
Judgement judge(const std::string& root, const std::string& rel) {
  auto& lister = platform::system_lister();
  std::string dir = root;
  DirListing listing;
  EXPECT_FALSE(load_dir(lister, dir, {}, listing));
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      for (const EntryInfo& e : listing.entries)
        if (e.name == name) return judge_entry(dir + "/" + name, e, *listing.rules);
      // Without this failure the empty Judgement returned next would read as included and let a
      // mistyped path pass a nullopt case.
      ADD_FAILURE() << "no entry " << rel;
      return {};
    }
    RuleStacks inherited{listing.rules->kestruneignore_stack, listing.rules->gitignore_stack};
    dir += "/" + name;
    DirListing next;
    EXPECT_FALSE(load_dir(lister, dir, inherited, next)) << dir;
    listing = std::move(next);
    start = slash + 1;
  }
}

TEST(JudgeEntry, PrecedenceOverAFixtureTree) {
  test::TempDir t;
  auto w = [&](const std::string& rel, const std::string& text = "") { test::write_text(t / rel, text); };
  auto d = [&](const std::string& rel) { fs::create_directories(t / rel); };
  // Letter case is folded here: *.log takes x.LOG and README.MD takes readme.md. !link has no
  // effect, as links are refused before any pattern is tried.
  w(".kestruneignore", "*.log\nREADME.MD\n!link\n");
  w("a/.kestruneignore", "!keep.log\n");
  w("a/b/x.LOG");
  w("a/keep.log");
  w("readme.md");
  w(".gitignore", "build/\n*.bak\n");
  d("build");
  w("c/build");
  w("a/.gitignore", "/out\n");
  d("a/out");
  d("a/b/out");
  w("y.bak");
  w("repo/.git/info/exclude", "x.dat\n");
  // info/exclude is read after this file, so its x.dat beats !x.dat; *.gen shows that this file is
  // read as well.
  w("repo/.gitignore", "!x.dat\n*.gen\n");
  w("repo/y.bak");
  w("repo/x.dat");
  w("repo/z.gen");
  w("repo/.GIT");
  // Even as a plain file, .git marks a repository root: there is no info/exclude to read, yet the
  // outer *.bak stops applying and wt/y.bak is included.
  w("wt/.git", "gitdir: elsewhere\n");
  w("wt/y.bak");
  // A "!" in .kestruneignore is passed over for .git; in gitre below, the check for .git comes
  // before .gitignore is asked at all.
  w("keepgit/.kestruneignore", "!.git\n");
  d("keepgit/.git");
  w("gitre/.gitignore", "!.git\n");
  d("gitre/.git");
  w("nm/.gitignore", "!node_modules/\n");
  d("nm/node_modules");
  // The pattern and the built-in table both match, and the table's reason is the one expected. A
  // "!" as in nm above lifts the built-in rule.
  w("nm2/.gitignore", "node_modules\n");
  d("nm2/node_modules");
  w("Thumbs.db");
  // The third line is not valid UTF-8. Patterns before it stay in force and those after it are
  // dropped, so two is excluded and four is included.
  w("lines/.gitignore", "one\ntwo\nth\xC3" "ree\nfour\n");
  w("lines/two");
  w("lines/four");
  w("badfirst/.gitignore", "\xFF" "one\nzzz\n");
  w("badfirst/zzz");
  fs::create_directory_symlink(t / "a", t / "link");

  struct Case {
    const char* rel;
    std::optional<R> want;
    bool reincluded = false;
  } cases[] = {
      {"a/b/x.LOG", R::kestruneignore("*.log")},
      {"a/keep.log", std::nullopt, true},
      {"readme.md", R::kestruneignore("README.MD")},
      {"build", R::gitignore("build/")},
      {"c/build", std::nullopt},
      {"a/out", R::gitignore("/out")},
      {"a/b/out", std::nullopt},
      {"y.bak", R::gitignore("*.bak")},
      {"repo/y.bak", std::nullopt},
      {"repo/x.dat", R::gitignore("x.dat")},
      {"repo/z.gen", R::gitignore("*.gen")},
      {"repo/.GIT", R::git_database()},
      {"repo/.git", R::git_database()},
      {"wt/y.bak", std::nullopt},
      {"keepgit/.git", R::git_database()},
      {"gitre/.git", R::git_database()},
      {"nm/node_modules", std::nullopt, true},
      {"nm2/node_modules", R::generated_anywhere("node_modules")},
      {"Thumbs.db", R::clutter()},
      {"link", R::link()},
      {"lines/two", R::gitignore("two")},
      {"lines/four", std::nullopt},
      {"badfirst/zzz", std::nullopt},
  };
  for (const Case& c : cases) {
    Judgement j = judge(t.str(), c.rel);
    EXPECT_EQ(j.excluded, c.want) << c.rel << (j.excluded ? " got " + j.excluded->text() : " got included");
    EXPECT_EQ(j.reincluded, c.reincluded) << c.rel;
  }
}

TEST(JudgeEntry, RuleFilesBehindLinksOrTooLargeAreNotRead) {
  test::TempDir t;
  test::write_text(t / "elsewhere/rules", "*.txt\n");
  // Six bytes over the limit. The pattern stands at the very start, so taking even part of the
  // file would exclude a.txt.
  test::write_text(t / "big/.gitignore", "*.txt\n" + std::string(IgnoreMatcher::MAX_RULE_FILE_BYTES, '#'));
  test::write_text(t / "big/a.txt", "");
  fs::create_directories(t / "linked");
  fs::create_symlink(t / "elsewhere/rules", t / "linked/.gitignore");
  test::write_text(t / "linked/a.txt", "");
  fs::create_directories(t / "gitlink");
  // Here the link is a directory in the middle of .git/info/exclude, not the rule file itself.
  fs::create_directory_symlink(t / "elsewhere", t / "gitlink/.git");
  test::write_text(t / "elsewhere/info/exclude", "*.txt\n");
  test::write_text(t / "gitlink/a.txt", "");
  ASSERT_EQ(::mkfifo((t / "fifo/.gitignore").c_str(), 0600), -1);  // no folder yet
  fs::create_directories(t / "fifo");
  // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang the test
  // when this directory is listed.
  ASSERT_EQ(::mkfifo((t / "fifo/.gitignore").c_str(), 0600), 0);
  test::write_text(t / "fifo/a.txt", "");
  ASSERT_EQ(::mkfifo((t / "fifo/.kestruneignore").c_str(), 0600), 0);
  // Read through, an endless device would fill memory.
  fs::create_directories(t / "endless");
  fs::create_symlink("/dev/zero", t / "endless/.kestruneignore");
  test::write_text(t / "endless/a.txt", "");

  for (const char* rel : {"big/a.txt", "linked/a.txt", "gitlink/a.txt", "fifo/a.txt", "endless/a.txt"})
    EXPECT_TRUE(judge(t.str(), rel).included()) << rel;
}

TEST(Signatures, DirectoryContents) {
  test::TempDir t;
  auto& lister = platform::system_lister();
  auto sig = [&](const std::string& rel) {
    DirListing l;
    EXPECT_FALSE(load_dir(lister, (t / rel).string(), {}, l));
    return signature_in((t / rel).string(), l.entries);
  };
  const std::string line(CACHEDIR_TAG_LINE);
  // Only the first 43 bytes are compared, so the text that follows is ignored.
  test::write_text(t / "tag/CACHEDIR.TAG", line + "\n# anything\n");
  test::write_text(t / "lower/cachedir.tag", line);
  test::write_text(t / "short/CACHEDIR.TAG", line.substr(0, 42));
  // File names are folded but contents are not: the small s is enough to fail.
  test::write_text(t / "case/CACHEDIR.TAG", "signature: 8a477f597d28d172789f06886806bc55");
  test::write_text(t / "cmake/CMakeCache.txt", "");
  test::write_text(t / "insrc/CMakeCache.txt", "");
  test::write_text(t / "insrc/CMakeLists.txt", "");
  test::write_text(t / "venv/pyvenv.cfg", "");
  test::write_text(t / "proj/pyvenv.cfg", "");
  test::write_text(t / "proj/pyproject.toml", "");
  fs::create_directories(t / "conda/conda-meta");
  test::write_text(t / "conda/pixi.toml", "");
  test::write_text(t / "ninja1/build.ninja", "");
  test::write_text(t / "ninja2/build.ninja", "");
  test::write_text(t / "ninja2/.ninja_log", "");
  // Both signatures hold here; CMakeCache.txt is tried first.
  test::write_text(t / "both/CMakeCache.txt", "");
  test::write_text(t / "both/pyvenv.cfg", "");
  test::write_text(t / "linked/target", line);
  fs::create_symlink(t / "linked/target", t / "linked/CACHEDIR.TAG");
  fs::create_directories(t / "fifo");
  ASSERT_EQ(::mkfifo((t / "fifo/CACHEDIR.TAG").c_str(), 0600), 0);
  // The FIFO tag cannot be read, so the search has to go on and find this name.
  test::write_text(t / "fifo/config.status", "");

  struct Case {
    const char* dir;
    std::optional<R> want;
  } cases[] = {
      {"tag", R::signature("CACHEDIR.TAG")},    {"lower", R::signature("CACHEDIR.TAG")},
      {"short", std::nullopt},                  {"case", std::nullopt},
      {"cmake", R::signature("CMakeCache.txt")}, {"insrc", std::nullopt},
      {"venv", R::signature("pyvenv.cfg")},     {"proj", std::nullopt},
      {"conda", std::nullopt},                  {"ninja1", std::nullopt},
      {"ninja2", R::signature("build.ninja")},  {"both", R::signature("CMakeCache.txt")},
      {"linked", std::nullopt},                 {"fifo", R::signature("config.status")},
  };
  for (const Case& c : cases) EXPECT_EQ(sig(c.dir), c.want) << c.dir;
}

}  // namespace
}  // namespace kr::scan
