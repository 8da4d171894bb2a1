/*
 * Runs the scanner on real trees in temporary folders and compares its answers with exact lists of
 * events and verdicts. fixture builds the tree that two of the tests share, walk_events turns a
 * walk into lines of text with the root cut off, and expect_verdicts checks tables of paths.
 * FailingLister and CountingLister wrap the system lister to make one folder fail, and the second
 * also counts listings under a mutex. The test that names own folders sets them outside the
 * scanner, which has to happen before a Scanner is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>

#include "platform/own_files.h"
#include "scan/listing_ahead.h"
#include "scan/scanner.h"
#include "support/temp_dir.h"

namespace kr::scan {
namespace {

namespace fs = std::filesystem;
using R = ExclusionReason;

// Shows just the fields that matter for the event's kind. e.reason is read unchecked, which relies
// on walk_dir setting it on its Excluded events.
std::string describe(const WalkEvent& e) {
  switch (e.kind) {
    case WalkEvent::Kind::File: return "file " + std::string(e.path) + " " + std::to_string(e.size);
    case WalkEvent::Kind::Excluded:
      return "excluded " + std::string(e.path) + (e.is_dir ? " dir: " : ": ") + e.reason->text();
    case WalkEvent::Kind::Unreadable: return "unreadable " + std::string(e.path);
  }
  return {};
}

std::vector<std::string> walk_events(Scanner& s, const std::string& start, const std::string& strip) {
  std::vector<std::string> out;
  s.walk(start, [&](const WalkEvent& e) {
    std::string d = describe(e);
    size_t at = d.find(strip);
    if (at != std::string::npos) d.erase(at, strip.size());
    out.push_back(d);
  });
  return out;
}

// Fails listing one directory, to stand for one that cannot be read.
struct FailingLister : platform::DirLister {
  std::string bad;
  // Compares the exact text, so bad must be spelled the way the scanner builds its paths.
  // stat_entry still works for that folder, so the failure shows only when it is listed.
  std::error_code list(const std::string& dir, std::vector<platform::ListedEntry>& out) override {
    if (dir == bad) return std::make_error_code(std::errc::permission_denied);
    return platform::system_lister().list(dir, out);
  }
  std::error_code stat_entry(const std::string& path, std::optional<platform::ListedEntry>& out) override {
    return platform::system_lister().stat_entry(path, out);
  }
};

void fixture(const test::TempDir& t) {
  auto w = [&](const std::string& rel, const std::string& text = "") { test::write_text(t / rel, text); };
  // package.json makes web a node project, and that is what turns dist into generated output.
  // node_modules needs no such neighbour.
  w("web/package.json", "{}");
  w("web/node_modules/left-pad/index.js", "x");
  w("web/dist/app.js", "x");
  // Three names that differ in case pin the sort order, which by byte value is A.txt, B.txt,
  // a.txt. They need a file system that tells letter case apart.
  w("web/src/B.txt", "b");
  w("web/src/a.txt", "a");
  w("web/src/A.txt", "A");
  w("repo/.git/HEAD", "ref\n");
  // local.dat is ignored through this file alone and main.o through .gitignore alone, so both
  // sources of rules have to work.
  w("repo/.git/info/exclude", "local.dat\n");
  w("repo/.gitignore", "*.o\n");
  w("repo/main.c", "int");
  w("repo/main.o", "elf");
  w("repo/local.dat", "d");
  // cache and kept both carry the tag. The `!kept/` rule written below makes the difference: cache
  // is excluded and kept syncs.
  w("cache/CACHEDIR.TAG", std::string(CACHEDIR_TAG_LINE) + "\n");
  w("cache/blob", "zz");
  w("kept/CACHEDIR.TAG", std::string(CACHEDIR_TAG_LINE));
  w(".kestruneignore", "!kept/\n");
  // Neither the link nor the pipe made after it is a file to sync, but they show differently: the
  // link is reported as excluded, the pipe gives no event at all.
  fs::create_directory_symlink(t / "web", t / "link");
  ::mkfifo((t / "pipe").c_str(), 0600);
}

TEST(Scanner, WalkReportsEveryEntryInOrder) {
  test::TempDir t;
  fixture(t);
  Scanner s(t.str());
  // The number after a file is its size in bytes: `!kept/` with its newline is 7. An excluded
  // folder has one line and nothing from inside it.
  std::vector<std::string> want = {
      "file /.kestruneignore 7",
      "excluded /cache dir: contains CACHEDIR.TAG, which marks the directory as generated",
      "file /kept/CACHEDIR.TAG 43",
      "excluded /link: links are not followed",
      "excluded /repo/.git dir: git's own database; history lives on the git remote",
      "file /repo/.gitignore 4",
      "excluded /repo/local.dat: matches `local.dat` in .gitignore",
      "file /repo/main.c 3",
      "excluded /repo/main.o: matches `*.o` in .gitignore",
      "excluded /web/dist dir: output of the node project next to it",
      "excluded /web/node_modules dir: node_modules is generated wherever it appears",
      "file /web/package.json 2",
      "file /web/src/A.txt 1",
      "file /web/src/B.txt 1",
      "file /web/src/a.txt 1",
  };
  EXPECT_EQ(walk_events(s, t.str(), t.str()), want);
  // A subtree walk gives the same events for that subtree.
  EXPECT_EQ(walk_events(s, t.str() + "/web/src", t.str()),
            (std::vector<std::string>{"file /web/src/A.txt 1", "file /web/src/B.txt 1", "file /web/src/a.txt 1"}));
  // A start that is excluded, is missing or contains `..` ends the walk in silence.
  EXPECT_TRUE(walk_events(s, t.str() + "/web/node_modules/left-pad", t.str()).empty());
  EXPECT_TRUE(walk_events(s, t.str() + "/missing", t.str()).empty());
  EXPECT_TRUE(walk_events(s, t.str() + "/../x", t.str()).empty());
  // The root is listed without first asking whether it is there, so a missing root comes out as
  // unreadable.
  Scanner gone(t.str() + "/nothing");
  EXPECT_EQ(walk_events(gone, t.str() + "/nothing", t.str()), (std::vector<std::string>{"unreadable /nothing"}));
}

// The failure stays local to x: the walk goes on to y.txt. A verdict below x cannot be given
// without the rules of x, so classify passes the error up.
TEST(Scanner, UnreadableDirectoryIsReportedAndSkipped) {
  test::TempDir t;
  test::write_text(t / "a.txt", "1");
  test::write_text(t / "x/inner", "1");
  test::write_text(t / "y.txt", "1");
  FailingLister lister;
  lister.bad = t.str() + "/x";
  Scanner s(t.str(), lister);
  EXPECT_EQ(walk_events(s, t.str(), t.str()),
            (std::vector<std::string>{"file /a.txt 1", "unreadable /x", "file /y.txt 1"}));
  auto v = s.classify(t.str() + "/x/inner");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, std::errc::permission_denied);
}

// Records which directories were listed, from whichever thread lists them,
// and fails one of them.
struct CountingLister : platform::DirLister {
  // list is called from worker threads as well, hence the lock. The tests read the counts without
  // it, so they must do so only once the ListingAhead in use is gone.
  std::mutex mu;
  std::map<std::string, int> listed;
  std::string bad;
  std::error_code list(const std::string& dir, std::vector<platform::ListedEntry>& out) override {
    {
      std::lock_guard lock(mu);
      // Counted before the failure below, so the bad folder is in the tally too.
      ++listed[dir];
    }
    if (dir == bad) return std::make_error_code(std::errc::permission_denied);
    return platform::system_lister().list(dir, out);
  }
  std::error_code stat_entry(const std::string& path, std::optional<platform::ListedEntry>& out) override {
    return platform::system_lister().stat_entry(path, out);
  }
};

TEST(Scanner, AWalkListsAheadYetKeepsItsOrderAndEntersOnlyWhatItWalks) {
  // Wider than what is listed ahead and three levels deep, with skipped and
  // unreadable directories among the walked ones.
  test::TempDir t;
  std::vector<std::string> want;
  // Two-digit numbers make text order equal to numeric order, so want can be filled in the order
  // the walk reports.
  for (int a = 10; a < 30; ++a)
    for (int b = 10; b < 22; ++b) {
      const std::string dir = "/d" + std::to_string(a) + "/e" + std::to_string(b);
      // The file is written so that the folder exists, but only a failure is expected of it, since
      // the lister refuses to list it.
      if (a == 17 && b == 20) {
        test::write_text(t / (dir.substr(1) + "/f.txt"), "1");
        want.push_back("unreadable " + dir);
        continue;
      }
      for (int f = 0; f < 2; ++f) {
        test::write_text(t / (dir.substr(1) + "/f" + std::to_string(f) + ".txt"), "1");
        want.push_back("file " + dir + "/f" + std::to_string(f) + ".txt 1");
      }
      // node_modules sorts after f0.txt and f1.txt, so its line comes last for the folder.
      if (b == 15) {
        test::write_text(t / (dir.substr(1) + "/node_modules/x.js"), "x");
        want.push_back("excluded " + dir + "/node_modules dir: node_modules is generated wherever it appears");
      }
    }
  CountingLister lister;
  lister.bad = t.str() + "/d17/e20";
  // A fresh scanner and cleared counts keep the second round independent of the first.
  for (int round = 0; round < 2; ++round) {
    lister.listed.clear();
    Scanner s(t.str(), lister);
    ASSERT_EQ(walk_events(s, t.str(), t.str()), want);
    // The root, 20 + 240 walked directories, each once; never a skipped one.
    EXPECT_EQ(lister.listed.size(), 1u + 20 + 240);
    for (const auto& [dir, times] : lister.listed) {
      EXPECT_EQ(times, 1) << dir;
      EXPECT_EQ(dir.find("node_modules"), std::string::npos) << dir;
    }
  }
}

// take must return the same sorted entries whether a folder was asked for once, twice or not at
// all, and with a worker count of 0, 1 or 3.
TEST(ListingAhead, GivesWhatAListingHereGivesWithAnyNumberOfThreads) {
  test::TempDir t;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 3; ++f) test::write_text(t / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
  CountingLister lister;
  lister.bad = t.str() + "/d4";
  auto names = [](const ListedDir& l) {
    std::string out;
    for (const EntryInfo& e : l.entries) out += e.name + " ";
    return out;
  };
  for (size_t workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    lister.listed.clear();
    {
      // The braces end the life of ahead before the counts are read without the lock. d5 is asked
      // for but not taken, so the destructor also meets a request that nobody collected.
      ListingAhead ahead(lister, workers);
      for (int d = 0; d < 6; ++d) ahead.request(t.str() + "/d" + std::to_string(d));
      ahead.request(t.str() + "/d0");  // asked twice, listed once
      // Taken out of order, one never asked for, one never taken.
      for (int d : {2, 0, 1, 4, 3}) {
        ListedDir got;
        std::error_code ec = ahead.take(t.str() + "/d" + std::to_string(d), got);
        if (d == 4) {
          EXPECT_EQ(ec, std::errc::permission_denied);
          continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(names(got), "f0 f1 f2 ");
      }
      // Nobody asked for the root ahead, so this take has no earlier request to draw on.
      ListedDir root;
      ASSERT_FALSE(ahead.take(t.str(), root));
      EXPECT_EQ(names(root), "d0 d1 d2 d3 d4 d5 ");
    }
    // d5 may or may not have been listed by now, so the check covers the folders found in the map
    // and not how many there are.
    for (const auto& [dir, times] : lister.listed) EXPECT_EQ(times, 1) << dir;
    EXPECT_EQ(lister.listed.count(t.str() + "/d3"), 1u);
  }
}

// A case that leaves out reason and at expects none and an empty string, which is what a synced or
// missing path gives.
struct VerdictCase {
  std::string path;
  Verdict::Kind kind;
  std::optional<R> reason = {};
  std::string at = {};
};

// The judge parameter lets the same kind of table serve classify and classify_name. A failed
// ASSERT_TRUE returns from this helper alone: the remaining cases are skipped, while the calling
// test goes on.
void expect_verdicts(std::span<const VerdictCase> cases,
                     const std::function<IoResult<Verdict>(const std::string&)>& judge) {
  for (const VerdictCase& c : cases) {
    auto v = judge(c.path);
    ASSERT_TRUE(v.has_value()) << c.path;
    EXPECT_EQ(v->kind, c.kind) << c.path;
    EXPECT_EQ(v->reason, c.reason) << c.path;
    EXPECT_EQ(v->at, c.at) << c.path;
  }
}

TEST(Scanner, ClassifyAndExplain) {
  test::TempDir t;
  fixture(t);
  const std::string r = t.str();
  Scanner s(r);
  using K = Verdict::Kind;
  // The last field names what the reason excluded, which need not be the path asked about:
  // left-pad/index.js is excluded at web/node_modules and blob at cache. The pipe exists and still
  // counts as missing.
  const VerdictCase cases[] = {
      {r, K::SyncedDir},
      {r + "/", K::SyncedDir},
      {r + "/web/src/a.txt", K::SyncedFile},
      {r + "//web/./src", K::SyncedDir},
      {r + "/web/node_modules/left-pad/index.js", K::Excluded, R::generated_anywhere("node_modules"),
       r + "/web/node_modules"},
      {r + "/web/node_modules", K::Excluded, R::generated_anywhere("node_modules"), r + "/web/node_modules"},
      {r + "/repo/main.o", K::Excluded, R::gitignore("*.o"), r + "/repo/main.o"},
      {r + "/cache/blob", K::Excluded, R::signature("CACHEDIR.TAG"), r + "/cache"},
      {r + "/kept/CACHEDIR.TAG", K::SyncedFile},
      {r + "/link", K::Excluded, R::link(), r + "/link"},
      {r + "/link/package.json", K::Excluded, R::link(), r + "/link"},
      {r + "/pipe", K::Missing},
      {r + "/nope/x", K::Missing},
      {r + "/web/nope", K::Missing},
  };
  expect_verdicts(cases, [&](const std::string& p) { return s.classify(p); });
  // The last path shares the root's text but not its components: with /tmp/t as root it is
  // /tmp/tx/y, a neighbour. All four must give an error and not Missing.
  for (std::string bad : {std::string("/elsewhere/x"), std::string("/"), r + "/web/../../etc/passwd", r + "x/y"}) {
    auto v = s.classify(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().text(), "path is not inside the root");
  }
  // explain builds its own scanner, so nothing that s has cached plays a part.
  auto e = explain(r, r + "/repo/main.c");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, Explanation::Kind::Synced);
}

// A name with nothing there is judged as the file it would be, and the
// folders it would be in as folders: patterns for folders and for names
// both decide, and a folder already there still gives its own verdict.
TEST(Scanner, ClassifyNameJudgesWhatIsNotThere) {
  test::TempDir t;
  // The trailing slash limits `out/` to folders, so the cases with out pass only if missing
  // parents are judged as folders and not as files.
  test::write_text(t / ".kestruneignore", "out/\n*.skip\n");
  test::write_text(t / "repo/.git/HEAD", "ref\n");
  test::write_text(t / "repo/.gitignore", "*.o\n");
  test::write_text(t / "repo/main.c", "int");
  test::write_text(t / "repo/cache/CACHEDIR.TAG", std::string(CACHEDIR_TAG_LINE) + "\n");
  const std::string r = t.str();
  Scanner s(r);
  using K = Verdict::Kind;
  // repo/a/new.o shows that repo's patterns reach through the missing folder a. In
  // repo/a/out/b/gen.txt judging stops at out, before b and the file get a turn. repo/cache is
  // there, and its tag settles the matter before the new name is judged.
  const VerdictCase cases[] = {
      {r + "/repo/main.c", K::SyncedFile},
      {r + "/repo/new.txt", K::SyncedFile},
      {r + "/repo/a/b/new.txt", K::SyncedFile},
      {r + "/repo/new.skip", K::Excluded, R::kestruneignore("*.skip"), r + "/repo/new.skip"},
      {r + "/repo/out/gen.txt", K::Excluded, R::kestruneignore("out/"), r + "/repo/out"},
      {r + "/repo/a/out/b/gen.txt", K::Excluded, R::kestruneignore("out/"), r + "/repo/a/out"},
      {r + "/repo/a/new.o", K::Excluded, R::gitignore("*.o"), r + "/repo/a/new.o"},
      {r + "/repo/x/node_modules/p/i.js", K::Excluded, R::generated_anywhere("node_modules"),
       r + "/repo/x/node_modules"},
      {r + "/repo/sub/.git/config", K::Excluded, R::git_database(), r + "/repo/sub/.git"},
      {r + "/repo/cache/new", K::Excluded, R::signature("CACHEDIR.TAG"), r + "/repo/cache"},
  };
  expect_verdicts(cases, [&](const std::string& p) { return s.classify_name(p); });
  // Outside the root there is still an error: only a Missing verdict is worked out further.
  EXPECT_FALSE(s.classify_name("/elsewhere/x").has_value());
}

// A home folder that holds the program's own folders syncs without them,
// whatever names them: the walk, a path's verdict and a rule that brings a
// name back all agree.
TEST(Scanner, TheProgramsOwnFoldersNeverSync) {
  test::TempDir t;
  auto w = [&](const std::string& rel, const std::string& text = "x") { test::write_text(t / rel, text); };
  const std::string home = (t / "home").string();
  w("home/.local/share/Kestrune/protection/user.key");
  w("home/.local/share/Kestrune/0123456789abcdef/state.db");
  w("home/.local/share/Kestrune/app.json");
  w("home/.local/share/notes.txt");
  w("home/.cache/Kestrune update/kestrune-1.2.3");
  w("home/.cache/other/keep.txt");
  w("home/webview/data/cookies");
  // Both rules try to bring back folders that hold the program's data. The text is 34 bytes, 9 for
  // the first line and 25 for the second, which is the size expected in the events below.
  w("home/.kestruneignore", "!webview\n!.cache/Kestrune update/\n");
  w("home/docs/plan.md");
  // The web view's folder is named through a link that leads into the home.
  fs::create_directory_symlink(t / "home/webview", t / "view-link");
  // The destructor clears the list even when a failed ASSERT returns early, so other tests do not
  // inherit it. The object must exist before s is made, because a Scanner works out its own
  // folders once, in its constructor, and must last through the explain calls, which make new
  // scanners.
  struct Own {
    Own(std::vector<std::string> f) { set_own_folders(std::move(f)); }
    ~Own() { set_own_folders({}); }
  } own({home + "/.local/share/Kestrune", home + "/.cache/Kestrune update", (t / "view-link/data").string(),
         (t / "elsewhere").string()});

  Scanner s(home);
  std::vector<std::string> events = walk_events(s, home, home + "/");
  const std::string reason = R::own_data().text();
  // Just data is cut out of webview, matched where view-link leads. .cache and .local/share are
  // still walked for their other files, and the folder outside home leaves no trace.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "excluded .cache/Kestrune update dir: " + reason,
                        "file .cache/other/keep.txt 1",
                        "file .kestruneignore 34",
                        "excluded .local/share/Kestrune dir: " + reason,
                        "file .local/share/notes.txt 1",
                        "file docs/plan.md 1",
                        "excluded webview/data dir: " + reason,
                    }));
  struct Case {
    std::string rel;
    Verdict::Kind kind;
    std::string at;
  } cases[] = {
      {".local/share/Kestrune/protection/user.key", Verdict::Kind::Excluded, ".local/share/Kestrune"},
      {".local/share/Kestrune", Verdict::Kind::Excluded, ".local/share/Kestrune"},
      {".cache/Kestrune update/kestrune-1.2.3", Verdict::Kind::Excluded, ".cache/Kestrune update"},
      {"webview/data/cookies", Verdict::Kind::Excluded, "webview/data"},
      {".local/share/notes.txt", Verdict::Kind::SyncedFile, ""},
  };
  for (const Case& c : cases) {
    auto v = explain(home, home + "/" + c.rel);
    ASSERT_TRUE(v.has_value()) << c.rel;
    EXPECT_EQ(v->kind == Explanation::Kind::Excluded, c.kind == Verdict::Kind::Excluded) << c.rel;
    // A synced path has no reason and no place to compare.
    if (c.kind != Verdict::Kind::Excluded) continue;
    EXPECT_EQ(v->reason, R::own_data()) << c.rel;
    EXPECT_EQ(v->at, home + "/" + c.at) << c.rel;
  }
  // What is not there yet is known too, for what a vault would write there.
  EXPECT_EQ(s.own_folder_of(home + "/.cache/Kestrune update/new/file"), home + "/.cache/Kestrune update");
  EXPECT_EQ(s.own_folder_of(home + "/webview/data"), home + "/webview/data");
  // Being a neighbour is not enough: webview/other sits beside data, and `Kestrune updates` merely
  // begins with the same text as an own folder.
  EXPECT_EQ(s.own_folder_of(home + "/webview/other"), std::nullopt);
  EXPECT_EQ(s.own_folder_of(home + "/.cache/Kestrune updates"), std::nullopt);
}

// A folder carrying the own-data marker is the program's own wherever it is,
// whatever the rules say and whether or not this run names it: only a
// regular file of exactly that name counts.
TEST(Scanner, AFolderCarryingTheOwnDataMarkerNeverSyncs) {
  test::TempDir t;
  const std::string root = t.str();
  const std::string marker(platform::kOwnFolderMarker);
  auto w = [&](const std::string& rel) { test::write_text(t / rel, "1"); };
  // No own folders are set in this test, so the marker file has to decide by itself.
  w("old data/Kestrune/" + marker);
  w("old data/Kestrune/protection/user.key");
  w("moved/" + marker);
  w("moved/0123456789abcdef/secrets.bin");
  // The first of three near misses: the name in lower case, then a folder of that name and,
  // further down, a link of that name. None of them claims its parent, so keep.txt beside them
  // syncs.
  w("named alike/" + lower_ascii(marker));
  w("named alike/" + marker + "/inside");
  w("named alike/keep.txt");
  w("linked/keep.txt");
  fs::create_symlink(t / "moved" / marker, t / "linked" / marker);
  test::write_text(t / ".kestruneignore", "!moved/\n");
  Scanner s(root);
  const std::string reason = R::own_data().text();
  // One event stands for a whole marked folder: user.key and secrets.bin get no lines. moved stays
  // out although a rule brings it back.
  EXPECT_EQ(walk_events(s, root, root + "/"),
            (std::vector<std::string>{"file .kestruneignore 8", "excluded linked/" + marker + ": links are not followed",
                                      "file linked/keep.txt 1", "excluded moved dir: " + reason,
                                      "file named alike/" + marker + "/inside 1", "file named alike/keep.txt 1",
                                      "file named alike/" + lower_ascii(marker) + " 1",
                                      "excluded old data/Kestrune dir: " + reason}));
  // The walk finds the marker in walk_dir and explain finds it in state_of. These are separate
  // checks that have to agree.
  for (const char* rel : {"old data/Kestrune/protection/user.key", "moved/0123456789abcdef/secrets.bin", "moved"}) {
    auto v = explain(root, root + "/" + rel);
    ASSERT_TRUE(v.has_value()) << rel;
    EXPECT_EQ(v->kind, Explanation::Kind::Excluded) << rel;
    EXPECT_EQ(v->reason, R::own_data()) << rel;
  }
  // The path asked about does not exist; the marker in a folder above it gives the answer.
  EXPECT_EQ(own_folder_holding(root + "/moved/0123456789abcdef/new"), root + "/moved");
  EXPECT_EQ(own_folder_holding(root + "/named alike/keep.txt"), std::nullopt);

  // A marker that appears later counts once the change is noticed.
  ASSERT_EQ(s.classify(root + "/named alike/keep.txt")->kind, Verdict::Kind::SyncedFile);
  // The marker is written first and reported second. Forgotten too early, the old state could be
  // cached again before the marker is there.
  w("named alike/sub/" + marker);
  s.forget_changed(root + "/named alike/sub/" + marker);
  EXPECT_EQ(s.classify(root + "/named alike/sub/" + marker)->kind, Verdict::Kind::Excluded);
}

// The root's marker is this computer's own, in any folder and letter case;
// a folder of that name is no marker.
TEST(Scanner, TheRootMarkerNeverSyncs) {
  test::TempDir t;
  // Unlike the own-data marker, this one excludes itself and not its folder, so d/x.txt still
  // syncs. In e the name belongs to a folder, which is walked like others.
  for (const char* rel : {".kestrune-root-id", "d/.KESTRUNE-ROOT-ID", "d/x.txt", "e/.kestrune-root-id/y.txt"})
    test::write_text(t / rel, "m");
  const std::string root = t.path().string();
  Scanner s(root);
  const std::string reason = R::own_data().text();
  EXPECT_EQ(walk_events(s, root, root + "/"), (std::vector<std::string>{
                                                  "excluded .kestrune-root-id: " + reason,
                                                  "excluded d/.KESTRUNE-ROOT-ID: " + reason,
                                                  "file d/x.txt 1",
                                                  "file e/.kestrune-root-id/y.txt 1",
                                              }));
  auto v = s.classify(root + "/.kestrune-root-id");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, Verdict::Kind::Excluded);
  EXPECT_EQ(v->reason, R::own_data());
}

TEST(Scanner, ForgetDropsWhatAChangeCanAffect) {
  test::TempDir t;
  const std::string r = t.str();
  test::write_text(t / "a/b/c.txt", "1");
  test::write_text(t / "ab/d.txt", "1");
  test::write_text(t / "repo/.git/info/exclude", "");
  test::write_text(t / "repo/sub/e.dat", "1");
  Scanner s(r);
  // These three calls fill the cache with the folders on the way to the files. The files
  // themselves are not cached.
  ASSERT_EQ(s.classify(r + "/a/b/c.txt")->kind, Verdict::Kind::SyncedFile);
  ASSERT_EQ(s.classify(r + "/ab/d.txt")->kind, Verdict::Kind::SyncedFile);
  ASSERT_EQ(s.classify(r + "/repo/sub/e.dat")->kind, Verdict::Kind::SyncedFile);
  EXPECT_EQ(s.cached(), 6u);  // root, a, a/b, ab, repo, repo/sub

  test::write_text(t / "a/.gitignore", "*.txt\n");
  EXPECT_EQ(s.classify(r + "/a/b/c.txt")->kind, Verdict::Kind::SyncedFile);  // still the cached rules
  // A change to a/.gitignore alters the rules of a, so a and what is below it are dropped. ab
  // begins with the same letter but is a different component.
  s.forget_changed(r + "/a/.gitignore");
  EXPECT_EQ(s.cached(), 4u);  // a/b went with a; ab stays
  EXPECT_EQ(s.classify(r + "/a/b/c.txt")->reason, R::gitignore("*.txt"));

  test::write_text(t / "repo/.git/info/exclude", "*.dat\n");
  // forget_changed climbs from the exclude file to repo and drops it together with repo/sub, so
  // the next verdict reads the new pattern.
  s.forget_changed(r + "/repo/.git/info/exclude");
  EXPECT_EQ(s.classify(r + "/repo/sub/e.dat")->reason, R::gitignore("*.dat"));

  s.forget(r + "/a");
  EXPECT_EQ(s.classify(r + "/ab/d.txt")->kind, Verdict::Kind::SyncedFile);
}

TEST(Scanner, MeasureDirSkipsLinks) {
  test::TempDir t;
  test::write_text(t / "m/a", std::string(10, 'a'));
  test::write_text(t / "m/s/b", std::string(20, 'b'));
  test::write_text(t / "m/s/t/c", std::string(30, 'c'));
  test::write_text(t / "big/x", std::string(1000, 'x'));
  fs::create_directory_symlink(t / "big", t / "m/link");
  // 10 + 20 + 30 gives 60 bytes in three files at three depths. Following m/link would add the
  // 1000 bytes of big/x and a fourth file.
  DirSize size = measure_dir(t.str() + "/m");
  EXPECT_EQ(size.bytes, 60u);
  EXPECT_EQ(size.files, 3u);
  // A folder that is not there cannot be listed and measures as empty, with no error to report.
  EXPECT_EQ(measure_dir(t.str() + "/none").files, 0u);
}

TEST(Scanner, SamePath) {
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  // `..` is not resolved: if b were a link, /a/b/../c could lead somewhere other than /a/c.
  EXPECT_FALSE(same_path("/a/b/../c", "/a/c"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

}  // namespace
}  // namespace kr::scan
