/*
 * Checks the engine at three depths. Plain functions (event texts, state paths, time and relative
 * paths) are called directly. Opening is driven through EngineOptions, with failures read from the
 * returned error. Running behaviour goes through EngineHarness, which starts an engine on a
 * temporary folder, collects its events and has a clock that moves when a test advances it, so
 * throttles and timers are exact. Order matters there: advance the clock, then run a pass or write
 * the status, then read the database. Tests that change the environment, which the whole process
 * shares, declare an EnvGuard for the variable first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/blake3.h"
#include "common/hex.h"
#include "engine/lib/engine.h"
#include "engine/lib/engine_impl.h"
#include "engine/lib/location.h"
#include "platform/known_folders.h"
#include "support/engine_harness.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

using test::TempDir;

// Twenty rows cover the nineteen kinds, since Applied needs one row for a written file and one for
// a deletion.
TEST(EventTest, EveryKindHasItsWordAndDetail) {
  struct Case {
    Event::Value value;
    std::string_view word, path, detail;
  };
  const Case cases[] = {
      {events::Scanned{"(root)", 12, 3, Duration::millis(350)}, "scanned", "(root)", "12 files, 3 to check, 350.0ms"},
      {events::Captured{"a/b.txt", 42}, "captured", "a/b.txt", "42 bytes"},
      {events::Deleted{"x"}, "deleted", "x", ""},
      {events::Hot{"src"}, "hot", "src", "holding its files until it is quiet"},
      {events::Cooled{"src"}, "cooled", "src", ""},
      {events::Deferred{"p", "it changed while being read"}, "deferred", "p", "it changed while being read"},
      {events::Skipped{"p", "why"}, "skipped", "p", "why"},
      {events::Uploaded{7, 2, 1000}, "uploaded", "", "commit 7: 2 changes, 1000 bytes"},
      {events::UploadRetry{"timed out", 3}, "upload-retry", "", "attempt 3: timed out"},
      {events::Received{"Laptop", 5}, "received", "", "5 changes from Laptop"},
      {events::Applied{"p", "Laptop", false}, "applied", "p", "from Laptop"},
      {events::Applied{"p", "Laptop", true}, "applied", "p", "deleted on Laptop"},
      {events::Conflict{"p", "c"}, "conflict", "p", "other version kept as c"},
      {events::Merged{"p", "Laptop"}, "merged", "p", "with Laptop's edit"},
      {events::ShortLived{"p"}, "short-lived", "p", "came and went before syncing"},
      {events::Compacted{10, 4}, "compacted", "", "journal folded into 10 entries, 4 objects replaced"},
      {events::Held{"repo", "a merge is in progress"}, "held", "repo", "a merge is in progress"},
      {events::Followed{"repo", "main", "0123456789abcdef0123456789abcdef01234567", "Laptop"}, "followed", "repo",
       "main moved to 0123456789 to match Laptop"},
      {events::Cleanup{1, 2, 3, 4, 5, 6, 7}, "cleanup", "",
       "1 packs deleted (2 bytes), 3 condemned, 4 needed again, 5 bytes repacked; 6 bytes stored, 7 in use"},
      {events::ErrorEvent{"p", "boom"}, "error", "p", "boom"},
  };
  for (const Case& c : cases) {
    Event e{c.value};
    // The entry's path borrows from e, so e has to outlive the comparisons below.
    EventLogEntry entry = e.to_log_entry();
    EXPECT_EQ(entry.kind, c.word);
    EXPECT_EQ(entry.path, c.path) << c.word;
    EXPECT_EQ(entry.detail, c.detail) << c.word;
  }
  // Pins the numbering: kinds run from 0 to 18 in variant order. A new kind changes the count and
  // fails here, as a reminder to give it a row above.
  EXPECT_EQ(kEventKinds, 19u);
  EXPECT_EQ(Event{events::ErrorEvent{}}.kind(), 18u);
}

TEST(EventTest, ElapsedTimeHasOneDecimalAndAUnit) {
  EXPECT_EQ(format_elapsed(Duration{1, 200'000'000}), "1.2s");
  EXPECT_EQ(format_elapsed(Duration::millis(350)), "350.0ms");
  // The two escaped bytes are the UTF-8 form of the micro sign; 2,500 ns divided by 1,000 gives
  // 2.5.
  EXPECT_EQ(format_elapsed(Duration{0, 2'500}), "2.5\xC2\xB5s");
  EXPECT_EQ(format_elapsed(Duration{0, 7}), "7.0ns");
}

using test::EnvGuard;

TEST(LocationTest, StateFolderIsNamedByTheNormalizedPath) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // The folder's name is the first 8 bytes of the hash of the normalized text, so 16 hex digits.
  // It is computed here independently, and the spellings below must all reach it.
  auto digest = blake3::hash(blake3::bytes("/home/u/Work/Proj"));
  std::string expected = "/data/Kestrune/" + to_hex(std::span<const uint8_t>(digest.data(), 8)) + "/state.db";
  for (const char* spelling : {"/home/u/Work/Proj", "/home/u/Work/Proj/", "/home//u/./Work/Proj"})
    EXPECT_EQ(state_db_path(spelling), expected) << spelling;
  // Letter case is part of a folder's name here.
  EXPECT_NE(state_db_path("/home/u/work/proj"), expected);
  // The trailing slash goes but ".." stays: a could be a link, and then dropping "a/.." as text
  // would name a different folder.
  EXPECT_EQ(normalized_folder_text("/a/../b/"), "/a/../b");

  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, so the path falls back to HOME.
  EXPECT_TRUE(state_db_path("/x").starts_with("/home/u/.local/share/Kestrune/"));
  // Without either, the state goes to a folder of the user's own, never to a
  // name in the shared temporary folder that another user could take first.
  EnvGuard runtime("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  // What is left depends on the machine and the user running the test, so both outcomes are
  // accepted: no base and an empty path, or a path below that base.
  std::string base = platform::local_app_data();
  EXPECT_EQ(state_db_path("/x").empty(), base.empty());
  if (!base.empty()) {
    EXPECT_TRUE(state_db_path("/x").starts_with(base + "/Kestrune/"));
  }
  // Holds for the empty path too, which starts with nothing.
  EXPECT_FALSE(state_db_path("/x").starts_with("/tmp"));
}

// For a while state folders were named by the folder's real path; a folder
// configured through a link takes its state back to the link's name once,
// never over one that is there, and never under an engine that runs.
TEST(LocationTest, AStateFolderNamedByTheRealPathMovesBackToTheConfiguredNameOnce) {
  namespace fs = std::filesystem;
  TempDir t;
  EnvGuard xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t.path() / "data").c_str(), 1);
  fs::create_directories(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  const std::string link = (t.path() / "link").string();
  const std::string real = (t.path() / "real").string();
  // Worked out from the link's text rather than taken from state_db_path, so that the assertion on
  // by_text proves that the link is not resolved.
  auto digest = blake3::hash(blake3::bytes(normalized_folder_text(link)));
  const fs::path by_text = t.path() / "data" / "Kestrune" / to_hex(std::span<const uint8_t>(digest.data(), 8));
  const fs::path by_real = fs::path(state_db_path(real)).parent_path();
  ASSERT_EQ(fs::path(state_db_path(link)).parent_path(), by_text);
  // If both names gave one folder there would be nothing to move and the checks below would prove
  // nothing.
  ASSERT_NE(by_text, by_real);
  fs::create_directories(by_real);
  test::write_text(by_real / "secrets.bin", "tie");

  // Not while an engine of the folder holds its lock, under either name: the
  // folder is busy then, and no engine may open it meanwhile.
  for (const std::string& held : {engine_lock_path(link, state_db_path(link)), (by_real / "engine.lock").string()}) {
    // A lock file needs its folder first. For the link's own lock that folder cannot be by_text,
    // or the check that by_text does not exist would fail.
    fs::create_directories(fs::path(held).parent_path());
    // Held for one round only, so each name is tried alone and the call after the loop finds
    // neither lock taken.
    auto lock = platform::FileLock::try_exclusive(held);
    ASSERT_TRUE(lock) << held;
    EXPECT_EQ(restore_text_state_folder(link), std::errc::device_or_resource_busy);
    EXPECT_FALSE(fs::exists(by_text)) << held;
  }
  // The result is an error code: false means success, here that the move was made, and further
  // down that there was nothing to do.
  EXPECT_FALSE(restore_text_state_folder(link));
  EXPECT_EQ(test::read_text(by_text / "secrets.bin"), "tie");
  EXPECT_FALSE(fs::exists(by_real));
  // Nothing left to move, and a state folder at the configured name is never
  // replaced.
  EXPECT_FALSE(restore_text_state_folder(link));
  // Both folders exist now, with different contents, so a replacement or a merge in either
  // direction would show in the text read back.
  fs::create_directories(by_real);
  test::write_text(by_real / "secrets.bin", "other");
  EXPECT_FALSE(restore_text_state_folder(link));
  EXPECT_EQ(test::read_text(by_text / "secrets.bin"), "tie");
  EXPECT_EQ(test::read_text(by_real / "secrets.bin"), "other");
  // For the real path the configured name and the real one are the same folder, which must stay as
  // it is.
  EXPECT_FALSE(restore_text_state_folder(real));
  EXPECT_EQ(test::read_text(by_real / "secrets.bin"), "other");
}

// Only the root is set. An empty state_path counts as having no place for the state, and the open
// reports that rather than running with state that would be lost.
TEST(OpenTest, NoPlaceForTheStateFailsInsteadOfForgetting) {
  TempDir t;
  EngineOptions o;
  o.root = t.str();
  auto e = Engine::open(std::move(o), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "there is no folder for application data: set HOME or XDG_DATA_HOME");
}

TEST(LocationTest, UtcTimeTextAndRelativePaths) {
  EXPECT_EQ(format_utc_ms(1767607449000), "2026-01-05 100409Z");
  // Times before 1970 round down to the second: -1 ms belongs to 23:59:59 of the day before, while
  // a division that truncates toward zero would give 00:00:00.
  EXPECT_EQ(format_utc_ms(-1), "1969-12-31 235959Z");
  EXPECT_EQ(format_utc_ms(0), "1970-01-01 000000Z");
  // An empty text means the root itself; nullopt means outside it. Callers must keep the two
  // apart.
  EXPECT_EQ(relative_to_root("/r/s", "/r/s"), "");
  EXPECT_EQ(relative_to_root("/r/s/", "/r/s//a/./b"), "a/b");
  // "/r/st" begins with the characters of "/r/s" but is a sibling, so the match has to end at a
  // slash.
  EXPECT_EQ(relative_to_root("/r/s", "/r/st/a"), std::nullopt);
  EXPECT_EQ(relative_to_root("/r/s", "/r"), std::nullopt);
}

// A root that is a file, or that is not there at all (a drive's mount
// point often goes with the drive), opens nothing and says which.
TEST(OpenTest, RootThatIsNotAFolderFailsAndCreatesNothing) {
  TempDir t;
  test::write_text(t / "file", "x");
  for (const auto& [name, text] : {std::pair{"file", " is not a folder"},
                                   std::pair{"gone", " is not there: if it is on a drive, connect the drive"}}) {
    EngineOptions o;
    o.root = (t / name).string();
    o.state_path = (t / "state" / "state.db").string();
    auto e = Engine::open(std::move(o), nullptr);
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error().text(), (t / name).string() + text);
    EXPECT_EQ(e.error().kind, EngineError::Kind::NotFound);
    // The root is checked before anything is made, so not even the parent folder of the state
    // database appears.
    EXPECT_FALSE(std::filesystem::exists(t / "state"));
  }
}

// Seeds a state database that names one vault, then opens it with another. The file rows must go,
// since they describe what was in step with the old vault, while the recorded versions stay.
TEST(OpenTest, AnotherVaultResetsWhatTheFolderKnewOfTheOldOne) {
  TempDir t;
  std::filesystem::create_directories(t / "root");
  auto state = t / "state" / "state.db";
  {
    // Lives in its own block so that the database is closed before the engine opens the same file.
    auto db = state::open(state);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->meta_set("repo_id", "another vault"));
    ASSERT_TRUE(db->meta_set("versions_ready", "1"));
    ASSERT_TRUE(db->record_capture("a.txt", 1, 1, state::Hash{1}, {store::VersionVector({{"d", 1}}), "d", 1, {}}));
    store::FileVersion v;
    v.path = "a.txt";
    v.hash = std::string(64, 'a');
    v.author = "d";
    v.vv = store::VersionVector({{"d", 1}});
    ASSERT_TRUE(db->record_version(v));
  }
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);
  auto open = [&] {
    EngineOptions o;
    o.root = (t / "root").string();
    o.state_path = state.string();
    o.vault = VaultLink{"dev-a", "A", vault};
    return EngineImpl::open(std::move(o), nullptr);
  };
  {
    auto e = open();
    ASSERT_TRUE(e) << e.error().text();
    auto& db = (*e)->db();
    EXPECT_EQ(*db.file_row("a.txt"), std::nullopt);
    EXPECT_EQ(db.versions_of("a.txt")->size(), 1u);
    EXPECT_EQ(**db.meta_get("repo_id"), vault->repo_id);
    EXPECT_EQ(**db.meta_get("versions_ready"), "1");
    // Written while the database already names the new vault, so the next open, with a matching
    // repo_id, has to keep it.
    ASSERT_TRUE(db.record_capture("b.txt", 1, 1, state::Hash{1}, {store::VersionVector({{"d", 1}}), "d", 1, {}}));
  }
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(*(*again)->db().file_row("b.txt"), std::nullopt);
}

// Three intervals are at work: values are looked at once a second at most, unchanged ones are
// rewritten only after 15 s, and a final write ignores both.
TEST(StatusTest, RowsAreThrottledAndTheFinalWriteStopsTheHeartbeat) {
  TempDir t;
  std::filesystem::create_directories(t / "root");
  test::EngineHarness h;
  ASSERT_TRUE(h.start(t / "root", t / "state" / "state.db", nullptr));
  auto& db = h.engine->db();
  auto status = [&] { return *db.status_all(); };

  h.engine->write_status(false);
  auto first = status();
  EXPECT_EQ(first["root"], (t / "root").string());
  EXPECT_EQ(first["pending"], "0");
  EXPECT_EQ(first["upload_queue"], "0");
  EXPECT_EQ(first["hot"], "");
  // Planted in the row that a status write replaces, so finding it again proves that no write took
  // place.
  ASSERT_TRUE(db.status_set("heartbeat_ms", "marker"));

  h.clock.advance(Duration::millis(500));
  h.engine->write_status(false);  // within the second: not even looked at
  h.clock.advance(Duration::seconds(2));
  h.engine->write_status(false);  // same values, less than 15 s: not written
  EXPECT_EQ(status()["heartbeat_ms"], "marker");

  // Now 17.5 s after the first write (0.5 + 2 + 15), so the heartbeat is due although no value
  // changed.
  h.clock.advance(Duration::seconds(15));
  h.engine->write_status(false);
  EXPECT_NE(status()["heartbeat_ms"], "marker");
  EXPECT_NE(status()["heartbeat_ms"], "0");

  // A changed value is written at the next check.
  for (int i = 0; i < 20; ++i) h.engine->note_local_change("b/" + std::to_string(i), h.clock.now());
  // Twenty changes in each folder are enough to make both hot. The folder b is reported first, yet
  // the row lists a before b, so the expected text also fixes the sorted order.
  for (int i = 0; i < 20; ++i) h.engine->note_local_change("a/" + std::to_string(i), h.clock.now());
  h.clock.advance(Duration::seconds(1));
  h.engine->write_status(false);
  EXPECT_EQ(status()["pending"], "40");
  EXPECT_EQ(status()["hot"], "a\nb");
  EXPECT_EQ(h.of_kind("hot").size(), 2u);

  // The clock has not moved since the last write; the final one goes through regardless and leaves
  // 0, which marks a stopped engine.
  h.engine->write_status(true);
  EXPECT_EQ(status()["heartbeat_ms"], "0");
}

// Once nothing is under way the runner may sleep until the engine's next
// timer of its own, which is then due; while an upload is under way the
// passes come every quarter second.
TEST(IdleTest, AnIdleEngineWaitsForItsNextTimerAndABusyOneDoesNot) {
  test::TempDir t;
  test::write_text(t / "root" / "a.txt", "one");
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);
  test::EngineHarness h;
  ASSERT_TRUE(h.start(t / "root", t / "state" / "state.db", vault));
  ASSERT_TRUE(h.wait_uploaded());
  h.pass();
  uint64_t slept_ms = 0;
  for (int round = 0; round < 3; ++round) {
    Duration idle = h.engine->idle_wait();
    EXPECT_LE(idle, Duration::seconds(15)) << round;
    slept_ms += idle.total_millis_saturated();
    // Taken before the clock moves. Afterwards a new pull or a new heartbeat proves that the wait
    // ended at a real timer and not early.
    auto pulled = h.engine->last_pull();
    auto beat = (*h.engine->db().status_all())["heartbeat_ms"];
    h.clock.advance(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a heartbeat of a later millisecond
    h.pass();
    EXPECT_TRUE(h.engine->last_pull() != pulled || (*h.engine->db().status_all())["heartbeat_ms"] != beat)
        << "round " << round << ": the wait ended when something was due";
  }
  // Guards against an engine that passes the loop with very short waits: three waits may total 45
  // s and must reach 10 s.
  EXPECT_GE(slept_ms, 10'000u) << "three waits of an idle folder";
  test::write_text(t / "root" / "a.txt", "edited");
  h.touched(t / "root" / "a.txt");
  bool under_way = false;
  // Up to 10 s of harness time in steps of 100 ms, stopping at the first sight of the upload,
  // because a later pass could already have finished it.
  for (int step = 0; step < 100 && !under_way; ++step) {
    h.clock.advance(Duration::millis(100));
    h.pass();
    under_way = h.engine->upload_queue() > 0 || !h.engine->in_flight().empty();
  }
  ASSERT_TRUE(under_way);
  EXPECT_EQ(h.engine->idle_wait(), kBusyWait);
}

TEST(EmitTest, CallbackRunsEvenWhenTheLogCannotBeWritten) {
  TempDir t;
  std::filesystem::create_directories(t / "root");
  test::EngineHarness h;
  ASSERT_TRUE(h.start(t / "root", t / "state" / "state.db", nullptr));
  h.engine->emit(Event{events::ErrorEvent{"x", "logged"}});
  // Makes the next insert into the log fail, while the callback must still receive the event.
  ASSERT_TRUE(h.engine->db().execute_batch("DROP TABLE log"));
  h.engine->emit(Event{events::ErrorEvent{"y", "not logged"}});
  ASSERT_EQ(h.of_kind("error").size(), 2u);
  EXPECT_EQ(h.of_kind("error")[1].detail, "not logged");
}

TEST(StartTest, WithoutAVaultTheEngineStaysLocal) {
  TempDir t;
  std::filesystem::create_directories(t / "root");
  test::EngineHarness h;
  ASSERT_TRUE(h.start(t / "root", t / "state" / "state.db", nullptr));
  EXPECT_EQ(h.engine->writer(), nullptr);
  EXPECT_EQ(h.engine->device_id(), "local");
  EXPECT_EQ(h.engine->upload_queue(), 0u);
  EXPECT_FALSE(h.engine->maintenance_running());
  ASSERT_EQ(h.of_kind("scanned").size(), 1u);
  EXPECT_EQ(h.of_kind("scanned")[0].path, "(root)");
  // The detail ends in the elapsed time, which differs from run to run, so only the start is
  // compared.
  EXPECT_TRUE(h.of_kind("scanned")[0].detail.starts_with("0 files, 0 to check, "));
}

// What a killed engine's writes left in the folder goes at the next start;
// only regular files of exactly that name, nothing through a link.
TEST(StartTest, LeftoverTemporarySiblingsAreRemovedAtTheFirstScan) {
  TempDir t;
  std::filesystem::path root = t / "root";
  test::write_text(root / ".~kr-0123456789ab.tmp", "half of an incoming file");
  test::write_text(root / "deep/er/.~kr-ffffffffffff.tmp", "another half");
  // Near misses of the pattern, which wants exactly 12 lower-case hex digits and nothing before
  // it: upper-case digits, 11 digits, a leading x, and an unrelated name.
  for (const char* kept : {".~kr-0123456789AB.tmp", ".~kr-0123456789a.tmp", "x.~kr-0123456789ab.tmp", "notes.tmp"})
    test::write_text(root / kept, "not ours");
  std::filesystem::create_directories(root / ".~kr-aaaaaaaaaaaa.tmp");
  std::filesystem::create_directories(t / "outside");
  test::write_text(t / "outside/.~kr-bbbbbbbbbbbb.tmp", "outside");
  // The file behind this link has a matching name, so it survives only if the scan does not enter
  // linked folders.
  std::filesystem::create_directory_symlink(t / "outside", root / "linked");
  std::filesystem::create_symlink(t / "outside/.~kr-bbbbbbbbbbbb.tmp", root / ".~kr-cccccccccccc.tmp");

  test::EngineHarness h;
  ASSERT_TRUE(h.start(root, t / "state" / "state.db", nullptr));
  EXPECT_FALSE(std::filesystem::exists(root / ".~kr-0123456789ab.tmp"));
  EXPECT_FALSE(std::filesystem::exists(root / "deep/er/.~kr-ffffffffffff.tmp"));
  for (const char* kept : {".~kr-0123456789AB.tmp", ".~kr-0123456789a.tmp", "x.~kr-0123456789ab.tmp", "notes.tmp",
                           ".~kr-aaaaaaaaaaaa.tmp"})
    EXPECT_TRUE(std::filesystem::exists(root / kept)) << kept;
  // Asks about the link itself; exists() would follow it and say nothing about whether the link
  // was removed.
  EXPECT_TRUE(std::filesystem::is_symlink(root / ".~kr-cccccccccccc.tmp"));
  EXPECT_EQ(test::read_text(t / "outside/.~kr-bbbbbbbbbbbb.tmp"), "outside");
}

}  // namespace
}  // namespace kr::engine
