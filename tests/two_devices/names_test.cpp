// Names that a case-sensitive folder can hold and the vault cannot carry as
// they are: two spellings of one name made on two computers, names that
// Windows refuses, names that are not UTF-8.
#include <set>

#include "common/utf8.h"
#include "engine/sync/paths.h"
#include "scan/own_data.h"
#include "store/backend/folder_storage.h"
#include "store/writer/writer.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::WatchKind;

std::string folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int64_t deletions_known(EngineHarness& h) {
  auto st = h.engine->db().cached("SELECT COUNT(*) FROM versions WHERE deleted = 1");
  if (!st) return -1;
  auto n = state::query_count(*st);
  return n ? *n : -1;
}

size_t count(const EngineHarness& h, std::string_view word) { return h.of_kind(word).size(); }

// What the watcher would report of files the engine itself moved: the walk
// notes every path whose file differs from its row, or is gone.
void rescan(EngineHarness& h) { h.engine->scan(h.engine->root(), true); }

struct TwinCase {
  const char* name;
  const char* on_a;   // made first, reaches the vault first
  const char* on_b;
  bool b_uploads;     // B's own spelling reaches the vault before B hears of A's
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class CaseTwinsTest : public ::testing::TestWithParam<TwinCase> {};

TEST_P(CaseTwinsTest, FirstSpellingKeepsThePathAndTheOtherBecomesACopy) {
  const TwinCase& tc = GetParam();
  TempDir vault_dir;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
  TwoComputers c(make);
  Computer& a = c.a;
  Computer& b = c.b;
  if (tc.b_uploads) {
    // Short enough for both to capture before either hears of the other.
    a.h.settle.new_file_wait = engine::Duration::seconds(1);
    b.h.settle.new_file_wait = engine::Duration::seconds(1);
  }
  c.start();
  std::string pa = std::string("doc/") + tc.on_a, pb = std::string("doc/") + tc.on_b;
  write_text(a.root / pa, "made on a\n");
  a.touched(pa, WatchKind::Created);

  // A newcomer that hears of both spellings at once when both are in the
  // vault, before the two computers have seen each other's.
  Computer n;
  n.root = c.t / "n";
  n.state = c.t / "state-n" / "state.db";
  fs::create_directories(n.root);
  if (tc.b_uploads) {
    a.h.run_for(engine::Duration::seconds(3));
    write_text(b.root / pb, "made on b, longer\n");
    b.touched(pb, WatchKind::Created);
    b.h.run_for(engine::Duration::seconds(3));
    ASSERT_TRUE(a.h.wait_uploaded());
    ASSERT_TRUE(b.h.wait_uploaded());
    ASSERT_TRUE(b.h.has("captured", pb));
    ASSERT_TRUE(n.h.start(n.root, n.state, open_vault(make, false), "dev-n"));
    n.receive();
    auto both = n.h.engine->db().versions_of(pa);
    ASSERT_TRUE(both);
    std::set<std::pair<std::string, std::string>> spellings;
    for (const auto& r : *both) spellings.emplace(r.author, r.path);
    ASSERT_TRUE(spellings.contains({"dev-a", pa}) && spellings.contains({"dev-b", pb}));  // both reached the vault
  } else {
    a.settle();
    write_text(b.root / pb, "made on b, longer\n");
    b.touched(pb, WatchKind::Created);
    b.receive();  // B's file still waits for its new-file time
  }
  for (int i = 0; i < 4; ++i) {
    c.exchange(1);
    rescan(a.h);
    rescan(b.h);
    if (n.h.engine) {
      n.receive();
      rescan(n.h);
    }
  }

  // One spelling keeps the path with its own bytes, the other's bytes are a
  // copy whose name collides with nothing in any case.
  auto files = contents(a.root);
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(digests(a.root));
  EXPECT_EQ(files[pa], "made on a\n") << ::testing::PrintToString(digests(a.root));
  std::string copy;
  for (const auto& [rel, bytes] : files)
    if (rel != pa) copy = rel;
  EXPECT_NE(copy.find(" (conflict "), std::string::npos) << copy;
  EXPECT_NE(folded(copy), folded(pa));
  EXPECT_EQ(files[copy], "made on b, longer\n");
  EXPECT_EQ(digests(a.root), digests(b.root));
  // Whoever met both reported the copy (each names it alike).
  EXPECT_GE(count(a.h, "conflict") + count(b.h, "conflict") + (n.h.engine ? count(n.h, "conflict") : 0), 1u);

  // Nobody deleted anything, so the vault holds no deletion.
  for (EngineHarness* h : {&a.h, &b.h}) {
    EXPECT_EQ(deletions_known(*h), 0);
    EXPECT_EQ(count(*h, "deleted"), 0u);
    EXPECT_EQ(count(*h, "error"), 0u) << h->of_kind("error")[0].path << ": " << h->of_kind("error")[0].detail;
  }
  if (n.h.engine) {
    EXPECT_EQ(digests(n.root), digests(a.root));
    EXPECT_EQ(deletions_known(n.h), 0);
  }

  // Settled: more passes defer nothing and move nothing.
  size_t deferred = count(a.h, "deferred") + count(b.h, "deferred");
  size_t moved = count(a.h, "captured") + count(b.h, "captured") + count(a.h, "applied") + count(b.h, "applied");
  c.exchange(2);
  EXPECT_EQ(count(a.h, "deferred") + count(b.h, "deferred"), deferred);
  EXPECT_EQ(count(a.h, "captured") + count(b.h, "captured") + count(a.h, "applied") + count(b.h, "applied"), moved);
  EXPECT_EQ(digests(a.root), digests(b.root));
}

INSTANTIATE_TEST_SUITE_P(Orders, CaseTwinsTest,
                         ::testing::Values(TwinCase{"UpperFirstBeforeBCaptures", "Notes.txt", "notes.txt", false},
                                           TwinCase{"LowerFirstBeforeBCaptures", "notes.txt", "Notes.txt", false},
                                           TwinCase{"UpperFirstBothUploaded", "Notes.txt", "notes.txt", true},
                                           TwinCase{"LowerFirstBothUploaded", "notes.txt", "Notes.txt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names that differ only in a letter case beyond ASCII are two rows of the
// state database and two paths of the vault: each computer keeps both files,
// and neither takes the other's file for one of its own to move away.
TEST(CaseTwins, SpellingsThatDifferBeyondAsciiStayTwoFiles) {
  TempDir vault_dir;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
  TwoComputers c(make);
  c.a.h.settle.new_file_wait = engine::Duration::seconds(1);
  c.b.h.settle.new_file_wait = engine::Duration::seconds(1);
  c.start();
  const std::string upper = "\xc3\x89t\xc3\xa9.txt", lower = "\xc3\xa9t\xc3\xa9.txt";  // Été.txt, été.txt
  write_text(c.a.root / upper, "made on a\n");
  c.a.touched(upper, WatchKind::Created);
  write_text(c.b.root / lower, "made on b\n");
  c.b.touched(lower, WatchKind::Created);
  // Both reach the vault before either computer hears of the other's.
  c.a.h.run_for(engine::Duration::seconds(3));
  c.b.h.run_for(engine::Duration::seconds(3));
  ASSERT_TRUE(c.a.h.wait_uploaded());
  ASSERT_TRUE(c.b.h.wait_uploaded());
  for (int i = 0; i < 3; ++i) {
    c.exchange(1);
    rescan(c.a.h);
    rescan(c.b.h);
  }

  const std::map<std::string, std::string> both{{upper, "made on a\n"}, {lower, "made on b\n"}};
  EXPECT_EQ(contents(c.a.root), both);
  EXPECT_EQ(contents(c.b.root), both);
  for (EngineHarness* h : {&c.a.h, &c.b.h}) {
    EXPECT_EQ(deletions_known(*h), 0);
    EXPECT_EQ(count(*h, "deleted"), 0u);
  }
}

// A folder spelled two ways on two computers is one folder: each computer
// keeps its own spelling, writes the other's files into it and renames
// nothing, so no file beside them loses its recorded path.
TEST(CaseTwins, FolderSpelledTwoWaysKeepsEachComputersSpelling) {
  TempDir vault_dir;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
  TwoComputers c(make);
  c.a.h.settle.new_file_wait = engine::Duration::seconds(1);
  c.b.h.settle.new_file_wait = engine::Duration::seconds(1);
  c.start();
  write_text(c.a.root / "Doc/a.txt", "a\n");
  c.a.touched("Doc/a.txt", WatchKind::Created);
  write_text(c.b.root / "doc/b.txt", "b\n");
  c.b.touched("doc/b.txt", WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(3));
  c.b.h.run_for(engine::Duration::seconds(3));
  for (int i = 0; i < 3; ++i) {
    c.exchange(1);
    rescan(c.a.h);
    rescan(c.b.h);
  }
  EXPECT_EQ(contents(c.a.root), (std::map<std::string, std::string>{{"Doc/a.txt", "a\n"}, {"Doc/b.txt", "b\n"}}));
  EXPECT_EQ(contents(c.b.root), (std::map<std::string, std::string>{{"doc/a.txt", "a\n"}, {"doc/b.txt", "b\n"}}));
  for (EngineHarness* h : {&c.a.h, &c.b.h}) {
    EXPECT_EQ(deletions_known(*h), 0);
    EXPECT_EQ(count(*h, "conflict"), 0u);
    EXPECT_EQ(count(*h, "skipped"), 0u);
  }

  // An edit on one side lands in the other's spelling of the folder.
  write_text(c.b.root / "doc/a.txt", "a, edited on b\n");
  c.b.touched("doc/a.txt");
  c.exchange(2);
  EXPECT_EQ(read_text(c.a.root / "Doc/a.txt"), "a, edited on b\n");
  EXPECT_FALSE(fs::exists(c.a.root / "doc"));
  EXPECT_EQ(deletions_known(c.a.h), 0);
}

// Names a case-sensitive folder holds and other computers cannot: each one
// is synced or reported with its reason, by the sender (from the start scan
// and from watcher events) and by a receiver that is sent one anyway.
TEST(OddNames, SyncedOrReportedWithTheirReasonOnSenderAndReceiver) {
  struct Case {
    std::string name;
    const char* reason;  // none: synced
  };
  const Case cases[] = {
      {"ok.txt", nullptr},
      {"\xc3\xa9t\xc3\xa9.txt", nullptr},  // été.txt
      {"com0.txt", nullptr},
      {"con.txt", "its name is reserved on Windows"},
      {"aux/inner.txt", "its name is reserved on Windows"},
      {"a:b.txt", "not a safe path"},  // a drive and a name to Windows
      {"d/a:b.txt", "its name has characters Windows doesn't allow"},
      {"star*q?.txt", "its name has characters Windows doesn't allow"},
      {"tab\there.txt", "its name has characters Windows doesn't allow"},
      {"trail.", "Windows doesn't allow names ending in a dot or space"},
      {"trail ", "Windows doesn't allow names ending in a dot or space"},
      {"bad\xff\xfe.txt", "its name is not valid UTF-8"},
  };
  TempDir vault_dir;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
  TwoComputers c(make);
  for (const Case& k : cases) write_text(c.a.root / k.name, "bytes of " + k.name);
  c.start();
  c.a.settle();
  c.b.receive();
  // Then every file changes, as the watcher reports it.
  for (const Case& k : cases) {
    write_text(c.a.root / k.name, "changed " + k.name);
    c.a.touched(k.name);
  }
  c.a.settle();
  c.b.receive();

  for (const Case& k : cases) {
    std::string shown = utf8_lossy(k.name);
    if (!k.reason) {
      EXPECT_EQ(read_text(c.b.root / k.name), "changed " + k.name) << shown;
      continue;
    }
    size_t reported = 0;
    for (const auto& e : c.a.h.of_kind("skipped"))
      if (e.path == shown && e.detail == k.reason) ++reported;
    EXPECT_EQ(reported, 2u) << shown;  // at the start scan and at the change
    EXPECT_FALSE(c.a.h.has("captured", shown)) << shown;
    EXPECT_FALSE(fs::exists(c.b.root / k.name)) << shown;
    auto sent = c.b.h.engine->db().versions_of(shown);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->empty()) << shown;
  }
  EXPECT_TRUE(c.a.h.of_kind("short-lived").empty()) << c.a.h.of_kind("short-lived")[0].path;
  EXPECT_TRUE(c.a.h.of_kind("error").empty()) << c.a.h.of_kind("error")[0].detail;

  // A sender that did not check (an older one) is answered on the receiver.
  {
    auto old = open_vault(make, false);
    ASSERT_TRUE(old && old->register_device("dev-old", "Old"));
    auto writer = store::Writer::create(old, "dev-old", {});
    ASSERT_TRUE(writer) << writer.error().display();
    for (const Case& k : cases) {
      if (!k.reason || !is_valid_utf8(k.name)) continue;
      std::string bytes = "old " + k.name;
      store::CapturedFile f;
      f.path = k.name;
      f.size = bytes.size();
      f.modified_ns = 1700000000000000000;
      f.hash = blake3::hash(blake3::bytes(bytes));
      f.vv = store::VersionVector({{"dev-old", 1}});
      f.at_ms = 1000;
      auto added = (*writer)->add_file(
          f, store::FileContent::buffer({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      ASSERT_TRUE(added) << added.error().display();
    }
    ASSERT_TRUE((*writer)->commit());
    ASSERT_TRUE((*writer)->finish(std::chrono::seconds(30)));
  }
  c.b.receive();
  for (const Case& k : cases) {
    if (!k.reason || !is_valid_utf8(k.name)) continue;
    bool reported = false;
    for (const auto& e : c.b.h.of_kind("skipped")) reported |= e.path == k.name && e.detail == k.reason;
    EXPECT_TRUE(reported) << k.name;
    EXPECT_FALSE(fs::exists(c.b.root / k.name)) << k.name;
  }
  EXPECT_EQ(c.b.h.engine->inbox_rows(), 0u);
}

// A third computer that writes straight into the vault can send git's own
// names and paths under this computer's own folders: none is written here,
// each is skipped with its reason, and what else came in one pass is placed.
TEST(OddNames, GitNamesAndTheProgramsOwnFoldersFromAVaultAreNeverWritten) {
  TempDir vault_dir;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
  TwoComputers c(make);
  // B's own folders lie in its synced folder: one there already, one not yet.
  fs::create_directories(c.b.root / ".local/share/Kestrune/protection");
  struct Own {
    Own(std::vector<std::string> f) { scan::set_own_folders(std::move(f)); }
    ~Own() { scan::set_own_folders({}); }
  } own({(c.b.root / ".local/share/Kestrune").string(), (c.b.root / ".cache/Kestrune update").string()});
  c.start();

  const std::string own_reason = "Kestrune's own data";
  const std::string git_reason(engine::sync::kGitName);
  struct Case {
    std::string path;
    std::string bytes;
    const char* reason;  // none: written
  } cases[] = {
      {"evil/.git", "gitdir: ../gitdir\n", git_reason.c_str()},
      {".git", "gitdir: elsewhere\n", git_reason.c_str()},
      {"other/.GIT/config", "[core]\n\tfsmonitor = touch marker\n", git_reason.c_str()},
      {"new/.git/HEAD", "ref: refs/heads/main\n", git_reason.c_str()},
      {"new/.git/config", "[core]\n\tfsmonitor = touch marker\n\tsshCommand = touch marker\n", git_reason.c_str()},
      {"gitdir/HEAD", "ref: refs/heads/main\n", nullptr},
      {".local/share/Kestrune/protection/user.key", "another computer's key", own_reason.c_str()},
      {".local/share/Kestrune/app.json", "{}", own_reason.c_str()},
      {".cache/Kestrune update/kestrune-9.9.9", "an older build", own_reason.c_str()},
      {".local/share/notes.txt", "notes", nullptr},
  };
  {
    auto third = open_vault(make, false);
    ASSERT_TRUE(third && third->register_device("dev-third", "Third"));
    auto writer = store::Writer::create(third, "dev-third", {});
    ASSERT_TRUE(writer) << writer.error().display();
    for (const Case& k : cases) {
      store::CapturedFile f;
      f.path = k.path;
      f.size = k.bytes.size();
      f.modified_ns = 1700000000000000000;
      f.hash = blake3::hash(blake3::bytes(k.bytes));
      f.vv = store::VersionVector({{"dev-third", 1}});
      f.at_ms = 1000;
      auto added = (*writer)->add_file(
          f, store::FileContent::buffer({reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size()}));
      ASSERT_TRUE(added) << added.error().display();
    }
    ASSERT_TRUE((*writer)->commit());
    ASSERT_TRUE((*writer)->finish(std::chrono::seconds(30)));
  }
  // An own folder that is there is not written into, not even for a moment
  // by a temporary file made ahead of the pass: its time stays.
  const fs::path own_dirs[] = {c.b.root / ".local/share/Kestrune", c.b.root / ".local/share/Kestrune/protection"};
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const fs::path& d : own_dirs) fs::last_write_time(d, long_ago);
  c.b.receive();
  for (const fs::path& d : own_dirs) EXPECT_EQ(fs::last_write_time(d), long_ago) << d;
  for (const Case& k : cases) {
    if (!k.reason) {
      EXPECT_EQ(read_text(c.b.root / k.path), k.bytes) << k.path;
      continue;
    }
    bool reported = false;
    for (const auto& e : c.b.h.of_kind("skipped")) reported |= e.path == k.path && e.detail == k.reason;
    EXPECT_TRUE(reported) << k.path;
    EXPECT_FALSE(fs::exists(c.b.root / k.path)) << k.path;
  }
  for (const char* never : {"evil", "new", "other", ".cache"}) EXPECT_FALSE(fs::exists(c.b.root / never)) << never;
  EXPECT_TRUE(fs::is_empty(c.b.root / ".local/share/Kestrune/protection"));
  EXPECT_EQ(c.b.h.engine->inbox_rows(), 0u);
  EXPECT_TRUE(c.b.h.of_kind("error").empty()) << c.b.h.of_kind("error")[0].detail;
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

// Two computers edit one binary file at once; its name is long, and so may
// the device's be: the conflict copy's name is shortened to fit the disk,
// and both computers end with both versions.
TEST(LongNames, ConflictsOnNamesNearTheLimitKeepBothVersionsOnBothComputers) {
  struct Case {
    size_t name_bytes;
    size_t device_chars;
  } cases[] = {{225, 5}, {255, 5}, {200, 180}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.name_bytes) + "-byte name, " + std::to_string(k.device_chars) + "-character device");
    FolderVault v;
    TwoComputers c(v.make);
    c.a.id = "dev-" + std::string(k.device_chars, 'a');
    c.b.id = "dev-" + std::string(k.device_chars, 'b');
    c.start();
    const std::string name = std::string(k.name_bytes - 4, 'n') + ".bin";
    expect_both_versions_after_edits_at_once(c, name, 255);
  }
}

}  // namespace
}  // namespace kr::test
