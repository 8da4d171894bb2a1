/*
 * Runs a whole engine on a temporary folder and checks which changes become versions, which wait,
 * and under which reasons. The usual path is to write files, report them as a watcher would, let
 * the harness run for some seconds and then look at its recorded events, the state database or the
 * vault's journal. Tests that read the journal wait for the upload first. One test swaps in file
 * access with faults, and another restarts the engine on the same state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/lib/engine_impl.h"
#include "gentle/read.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// An engine on a temporary folder tied to a folder vault.
struct Synced {
  TempDir t;
  fs::path root = t / "root";
  std::shared_ptr<const store::Vault> vault;
  // Declared last and so destroyed first: the engine goes before the vault pointer and the
  // temporary folder it works in.
  test::EngineHarness h;

  // Without a vault capture still runs and its events can be checked, but journal() must not be
  // called, as it reads through the pointer.
  explicit Synced(bool with_vault = true) {
    fs::create_directories(root);
    if (with_vault) vault = test::make_folder_vault(t / "vault");
  }
  void start() {
    auto r = h.start(root, t / "state" / "state.db", vault);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Every version this device committed, oldest first.
  std::vector<store::FileVersion> journal() {
    std::vector<store::FileVersion> out;
    // After 0 means from the start; on an error the expectation fails and an empty list is
    // returned, so that the size checks in the tests fail as well.
    auto segs = vault->read_journal_after("dev-a", 0);
    EXPECT_TRUE(segs);
    if (segs)
      for (auto& s : *segs) out.insert(out.end(), s.files.begin(), s.files.end());
    return out;
  }
  // Touch as a watcher would, then let the quiet time (and the new-file
  // wait) pass.
  void changed(const std::string& rel, WatchKind kind = WatchKind::Modified) { h.touched(root / rel, kind); }
  // Two seconds beyond the minute that a new file waits; edits of a known file need only the 3
  // seconds used elsewhere.
  void settle_all() { h.run_for(Duration::seconds(62)); }
};

std::string hex_hash(std::string_view content) {
  return to_hex(blake3::hash(blake3::bytes(content)));
}

// Five versions come of four steps: a.txt created, a.txt edited, b.txt new and a.txt deleted for
// the rename, b.txt deleted. Each step waits for its upload, so that two steps cannot share a
// commit and the count of uploads at the end holds.
TEST(CaptureTest, CreateEditRenameDeleteReachTheJournal) {
  Synced s;
  s.start();
  write_text(s.root / "a.txt", "one");
  s.changed("a.txt", WatchKind::Created);
  s.settle_all();
  ASSERT_TRUE(s.h.wait_uploaded());
  write_text(s.root / "a.txt", "two!");
  s.changed("a.txt");
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());
  fs::rename(s.root / "a.txt", s.root / "b.txt");
  s.changed("a.txt", WatchKind::Removed);
  s.changed("b.txt", WatchKind::Created);
  s.settle_all();
  ASSERT_TRUE(s.h.wait_uploaded());
  fs::remove(s.root / "b.txt");
  s.changed("b.txt", WatchKind::Removed);
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());

  auto j = s.journal();
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0].path, "a.txt");
  EXPECT_EQ(j[0].hash, hex_hash("one"));
  EXPECT_EQ(j[1].path, "a.txt");
  EXPECT_EQ(j[1].hash, hex_hash("two!"));
  EXPECT_EQ(j[1].size, 4u);
  EXPECT_EQ(store::VersionVector::compare(j[1].vv, j[0].vv), store::VvOrder::Newer);
  // The rename: the new one a new file (after its wait), the old path
  // deleted with it, never ahead of it.
  EXPECT_EQ(j[2].path, "b.txt");
  EXPECT_EQ(j[2].hash, hex_hash("two!"));
  EXPECT_EQ(j[3].path, "a.txt");
  EXPECT_TRUE(j[3].deleted);
  EXPECT_EQ(store::VersionVector::compare(j[3].vv, j[1].vv), store::VvOrder::Newer);
  EXPECT_EQ(j[4].path, "b.txt");
  EXPECT_TRUE(j[4].deleted);
  for (const auto& v : j) EXPECT_EQ(v.author, "dev-a");

  auto row = *s.h.engine->db().file_row("b.txt");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  EXPECT_TRUE(row->uploaded);
  EXPECT_EQ(s.h.of_kind("uploaded").size(), 4u);  // the rename's two halves went up in one commit
  EXPECT_TRUE(s.h.has("deleted", "a.txt"));
}

TEST(CaptureTest, ModificationTimeAloneMakesNoVersion) {
  Synced s;
  write_text(s.root / "a.txt", "same");
  s.start();  // the start scan queues it without the new-file wait
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());
  ASSERT_EQ(s.journal().size(), 1u);
  auto before = **s.h.engine->db().file_row("a.txt");

  auto later = fs::last_write_time(s.root / "a.txt") + std::chrono::seconds(90);
  fs::last_write_time(s.root / "a.txt", later);
  s.changed("a.txt");
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());

  EXPECT_EQ(s.journal().size(), 1u);
  auto after = **s.h.engine->db().file_row("a.txt");
  EXPECT_EQ(after.vv, before.vv);
  // The row takes over the new time while its version vector stays, so nothing goes up for a mere
  // touch.
  EXPECT_NE(after.modified_ns, before.modified_ns);
  EXPECT_EQ(s.h.of_kind("captured").size(), 1u);
}

TEST(CaptureTest, NewFileWaitsItsMinuteButStartScanFindsNeedNoWait) {
  Synced s(false);
  write_text(s.root / "old.txt", "was here");
  s.start();
  s.h.run_for(Duration::seconds(3));
  EXPECT_TRUE(s.h.has("captured", "old.txt"));

  write_text(s.root / "new.txt", "fresh");
  s.changed("new.txt", WatchKind::Created);
  // 59 seconds fall just short of the minute and 2 more pass it, which pins the wait between 59
  // and 61 seconds.
  s.h.run_for(Duration::seconds(59));
  EXPECT_FALSE(s.h.has("captured", "new.txt"));
  EXPECT_EQ(*s.h.engine->db().file_row("new.txt"), std::nullopt);
  s.h.run_for(Duration::seconds(2));
  EXPECT_TRUE(s.h.has("captured", "new.txt"));
}

TEST(CaptureTest, DeletionsAndShortLivedFiles) {
  Synced s(false);
  write_text(s.root / "gone.txt", "x");
  s.start();
  s.h.run_for(Duration::seconds(3));
  fs::remove(s.root / "gone.txt");
  s.changed("gone.txt", WatchKind::Removed);
  s.h.run_for(Duration::seconds(3));
  EXPECT_EQ(s.h.of_kind("deleted").size(), 1u);
  s.h.engine->note_local_change("gone.txt", s.h.clock.now());
  s.h.run_for(Duration::seconds(3));
  EXPECT_EQ(s.h.of_kind("deleted").size(), 1u);  // already deleted: nothing more

  // Both events come before the harness runs on, so the file is gone before it can be captured,
  // and it is reported as short-lived after 3 seconds instead of the new-file minute.
  write_text(s.root / "blip.txt", "x");
  s.changed("blip.txt", WatchKind::Created);
  fs::remove(s.root / "blip.txt");
  s.changed("blip.txt", WatchKind::Removed);
  s.h.run_for(Duration::seconds(3));
  ASSERT_EQ(s.h.of_kind("short-lived").size(), 1u);
  EXPECT_EQ(s.h.of_kind("short-lived")[0].detail, "came and went before syncing");
}

// A child that keeps a file open for writing until its input closes.
class Holder {
 public:
  explicit Holder(const fs::path& file, const fs::path& ready) {
    // Descriptor 3 is opened for appending before the ready file is made, so the ready file proves
    // that the other file is held; read then blocks on the pipe. The single quotes mean that
    // neither path may contain a quote.
    std::string cmd = "exec 3>>'" + file.string() + "'; touch '" + ready.string() + "'; read line";
    pipe_ = ::popen(("sh -c \"" + cmd + "\"").c_str(), "w");
    // Waits at most 500 times 10 ms, 5 seconds in all; the caller must check the ready file itself
    // afterwards.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void release() {
    // pclose ends the child's input and waits for its exit, so the file is closed on return; the
    // null pointer makes a second release do nothing.
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
  }
  ~Holder() { release(); }

 private:
  FILE* pipe_ = nullptr;
};

// A program that keeps the file open for writing (as a log's writer does)
// puts the read off for a few tries under the true reason, then the file is
// read without a lease while that program still has it open.
TEST(CaptureTest, FileOpenForWritingElsewhereIsPutOffThenReadWithoutALease) {
  Synced s;
  write_text(s.root / "held.txt", "busy");
  Holder holder(s.root / "held.txt", s.t / "ready");
  ASSERT_TRUE(fs::exists(s.t / "ready"));
  s.start();
  s.h.run_for(Duration::seconds(3));
  auto deferred = s.h.of_kind("deferred");
  ASSERT_GE(deferred.size(), 2u);
  EXPECT_EQ(deferred[0].detail, "another program has it open for writing");
  EXPECT_FALSE(s.h.has("captured", "held.txt"));

  // Read without a lease only once the file was still for a moment.
  std::this_thread::sleep_for(gentle::kSettledFor + std::chrono::milliseconds(100));
  // The harness must run on past the put-off tries; the holder lives until the end of the test, so
  // this capture happens while the file is still open.
  s.h.run_for(Duration::seconds(70));
  EXPECT_TRUE(s.h.has("captured", "held.txt"));
  ASSERT_TRUE(s.h.wait_uploaded());
  ASSERT_EQ(s.journal().size(), 1u);
  EXPECT_EQ(s.journal()[0].hash, hex_hash("busy"));
}

TEST(CaptureTest, TwoNamesThatDifferOnlyInCaseSyncTheFirstInByteOrderAndTheSyncedOneStays) {
  Synced s;
  // Upper case sorts first in bytes: N is 0x4e and n is 0x6e, so Note.txt wins. The folder must
  // lie on a file system that keeps both names apart.
  write_text(s.root / "Note.txt", "upper");
  write_text(s.root / "note.txt", "lower");
  s.start();
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());
  auto j = s.journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].path, "Note.txt");
  EXPECT_EQ(j[0].hash, hex_hash("upper"));
  auto skipped = s.h.of_kind("skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, "note.txt");
  EXPECT_EQ(skipped[0].detail, "differs only in letter case from Note.txt");
  EXPECT_EQ(**s.h.engine->db().stored_path("note.txt"), "Note.txt");

  // A third spelling that sorts before the synced one is a twin too: it
  // neither renames the synced file nor sends its bytes under that path.
  write_text(s.root / "NOTE.txt", "newest");
  // Sorted by bytes NOTE.txt would come first, O being 0x4f and o 0x6f, yet the row already synced
  // decides.
  s.changed("NOTE.txt", WatchKind::Created);
  s.h.run_for(Duration::seconds(62));
  ASSERT_TRUE(s.h.wait_uploaded());
  EXPECT_EQ(s.journal().size(), 1u);
  skipped = s.h.of_kind("skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[1].path, "NOTE.txt");
  EXPECT_EQ(skipped[1].detail, "differs only in letter case from Note.txt");
  EXPECT_EQ(**s.h.engine->db().stored_path("note.txt"), "Note.txt");
}

TEST(CaptureTest, LetterCaseRenameKeepsOneRowAndItsDeletionIsDominated) {
  Synced s;
  write_text(s.root / "readme.md", "text");
  s.start();
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());

  fs::rename(s.root / "readme.md", s.root / "README.md");
  s.changed("readme.md", WatchKind::Removed);
  s.changed("README.md", WatchKind::Created);
  // Three seconds are enough: the new spelling is not made to wait as a new file.
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.wait_uploaded());

  auto j = s.journal();
  ASSERT_EQ(j.size(), 3u);
  const store::FileVersion* deletion = nullptr;
  const store::FileVersion* renamed = nullptr;
  // The two later versions may come in either order, so each is recognised by its deleted flag;
  // two of one kind would leave a null pointer for the next line to catch.
  for (size_t i = 1; i < j.size(); ++i) (j[i].deleted ? deletion : renamed) = &j[i];
  ASSERT_TRUE(deletion && renamed);
  EXPECT_EQ(deletion->path, "readme.md");
  EXPECT_EQ(store::VersionVector::compare(deletion->vv, j[0].vv), store::VvOrder::Newer);
  EXPECT_EQ(renamed->path, "README.md");
  // The renamed file's vector dominates the deletion's, so the file outlives the deletion
  // whichever of the two is applied first.
  EXPECT_EQ(store::VersionVector::compare(renamed->vv, deletion->vv), store::VvOrder::Newer);
  // The vanished old spelling did not delete the row the new one now holds.
  auto row = **s.h.engine->db().file_row("README.md");
  EXPECT_FALSE(row.deleted);
  EXPECT_EQ(**s.h.engine->db().stored_path("readme.md"), "README.md");
  EXPECT_FALSE(s.h.has("deleted", "readme.md"));
}

TEST(CaptureTest, GitAtWorkAndIncomingVersionsDeferCapture) {
  Synced s;
  fs::create_directories(s.root / "repo" / ".git");
  // git holds this file while it changes its index; here it stands for git at work, although no
  // git runs.
  write_text(s.root / "repo" / ".git" / "index.lock", "");
  write_text(s.root / "repo" / "f.txt", "x");
  write_text(s.root / "in.txt", "x");
  s.start();
  EXPECT_TRUE(s.h.engine->repo_roots().contains("repo"));
  // A version from another device that is queued and never applied, so in.txt stays held back to
  // the end of the test.
  store::FileVersion incoming;
  incoming.path = "in.txt";
  incoming.hash = std::string(64, 'a');
  incoming.author = "dev-b";
  incoming.vv = store::VersionVector({{"dev-b", 1}});
  ASSERT_TRUE(s.h.engine->db().queue_incoming("dev-b", incoming));
  s.h.run_for(Duration::seconds(3));
  auto deferred = s.h.of_kind("deferred");
  ASSERT_GE(deferred.size(), 2u);
  EXPECT_EQ(deferred[0].path, "in.txt");
  EXPECT_EQ(deferred[0].detail, "a change from another device is being applied");
  EXPECT_EQ(deferred[1].path, "repo/f.txt");
  EXPECT_EQ(deferred[1].detail, "git is working in this repository");

  // No event is reported for this: the deferred file is looked at again by itself.
  fs::remove(s.root / "repo" / ".git" / "index.lock");
  s.h.run_for(Duration::seconds(3));
  EXPECT_TRUE(s.h.has("captured", "repo/f.txt"));
  EXPECT_FALSE(s.h.has("captured", "in.txt"));
}

TEST(CaptureTest, FilesAboveTheMemoryLimitGoThroughAStagingFileThatIsRemovedAfterwards) {
  constexpr uint64_t limit = 8;
  Synced s;
  // With a limit of 8, the 8-byte file stays in memory and the 9-byte one is staged; the hook has
  // to be set before start() builds the engine.
  s.h.configure = [](EngineOptions& o) { o.memory_capture_limit = limit; };
  std::string at_limit(limit, 'a'), above(limit + 1, 'b');
  write_text(s.root / "at.bin", at_limit);
  s.start();
  std::string dir = s.h.engine->staging_dir();
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.has("captured", "at.bin"));
  EXPECT_FALSE(fs::exists(dir)) << "a file at the limit is kept in memory";

  write_text(s.root / "above.bin", above);
  s.changed("above.bin", WatchKind::Created);
  s.settle_all();
  ASSERT_TRUE(s.h.has("captured", "above.bin"));
  EXPECT_TRUE(fs::is_directory(dir)) << "a file one byte above the limit is staged";
  EXPECT_TRUE(fs::is_empty(dir));
  ASSERT_TRUE(s.h.wait_uploaded());
  std::map<std::string, store::FileVersion> got;
  for (auto& v : s.journal()) got[v.path] = v;
  EXPECT_EQ(got["at.bin"].hash, hex_hash(at_limit));
  EXPECT_EQ(got["above.bin"].hash, hex_hash(above));
  EXPECT_EQ(got["above.bin"].size, above.size());

  auto staged = StagingTarget::staged(dir);
  ASSERT_TRUE(staged);
  std::string name = fs::path(staged->file_path()).filename().string();
  // Sixteen characters and the six of ".stage" make 22.
  EXPECT_EQ(name.size(), 22u);
  EXPECT_TRUE(name.ends_with(".stage"));
  *staged = StagingTarget::hash_only();
  // Replacing the staged target drops its file, so the folder is empty again.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(CaptureTest, RulesFileChangeRescansItsFolder) {
  Synced s(false);
  write_text(s.root / "docs" / "keep.txt", "k");
  write_text(s.root / "docs" / "drop.log", "d");
  s.start();
  s.h.run_for(Duration::seconds(3));
  ASSERT_TRUE(s.h.has("captured", "docs/drop.log"));
  write_text(s.root / "docs" / ".kestruneignore", "*.log\n");
  s.changed("docs/.kestruneignore", WatchKind::Created);
  s.h.run_for(Duration::seconds(63));
  // The file itself is still on the disk; the new rule takes it out of the sync, and that is
  // recorded as a deletion.
  EXPECT_TRUE(s.h.has("deleted", "docs/drop.log"));
  EXPECT_FALSE(s.h.has("deleted", "docs/keep.txt"));
}

}  // namespace
}  // namespace kr::engine

namespace kr::engine {
namespace {

// Three engines run one after another on the same root, state and vault. The first is shut down
// with a capture pending, the second is dropped without a shutdown, and the third must send what
// the second left. Each block destroys its harness before the next engine opens the state.
TEST(LifecycleTest, ShutdownCommitsWhatIsPendingAndARestartRequeuesWhatNeverWentUp) {
  test::TempDir t;
  fs::path root = t / "root";
  test::write_text(root / "a.txt", "first");
  auto vault = test::make_folder_vault(t / "vault");
  auto state = t / "state" / "state.db";
  {
    test::EngineHarness h;
    ASSERT_TRUE(h.start(root, state, vault));
    h.run_for(Duration::seconds(3), Duration::seconds(3));  // captured, not yet due for commit
    ASSERT_TRUE(h.has("captured", "a.txt"));
    h.engine->shutdown();
    h.engine->write_status(true);
    EXPECT_EQ((*h.engine->db().status_all())["heartbeat_ms"], "0");
    EXPECT_TRUE((*h.engine->db().file_row("a.txt"))->uploaded);
  }
  {
    // Captured, then the engine goes without a shutdown: nothing went up.
    test::write_text(root / "b.txt", "second");
    test::EngineHarness h;
    ASSERT_TRUE(h.start(root, state, vault));
    h.run_for(Duration::seconds(3), Duration::seconds(3));
    ASSERT_TRUE(h.has("captured", "b.txt"));
  }
  test::EngineHarness h;
  ASSERT_TRUE(h.start(root, state, vault));
  // No file is touched in this run: the row left unsent is enough to queue b.txt again.
  ASSERT_TRUE(h.wait_uploaded());
  std::vector<std::string> paths;
  auto segments = vault->read_journal_after("dev-a", 0);
  ASSERT_TRUE(segments);
  for (auto& seg : *segments)
    for (auto& v : seg.files) paths.push_back(v.path);
  // An exact list: a.txt went up in the first run and must not be sent a second time.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace kr::engine

namespace kr::engine {
namespace {

// The system's files, with one fault switched on.
class FaultyFs : public platform::LeaseFs {
 public:
  // Broken makes every lease look taken back, while Unreadable leaves open and lease to the system
  // and fails each read. The fault is looked at on each call, so a test can switch it while the
  // engine runs.
  enum class Fault { None, Broken, Unreadable };
  Fault fault = Fault::None;

  bool online_only(const std::string& p) override { return real().online_only(p); }
  std::expected<Handle, std::error_code> open(const std::string& p) override { return real().open(p); }
  std::expected<platform::Lease, std::error_code> take_lease(Handle f) override { return real().take_lease(f); }
  bool lease_broken(Handle f) override { return fault == Fault::Broken || real().lease_broken(f); }
  std::expected<size_t, std::error_code> read(Handle f, std::span<uint8_t> into) override {
    if (fault == Fault::Unreadable) return std::unexpected(std::make_error_code(std::errc::io_error));
    return real().read(f, into);
  }
  std::expected<platform::FileStamp, std::error_code> stamp(Handle f) override { return real().stamp(f); }
  void close(Handle f) override { real().close(f); }

 private:
  static platform::LeaseFs& real() { return platform::system_lease_fs(); }
};

TEST(ReadFaultTest, BrokenLeaseDefersAndReadErrorsGiveUpAfterFourTries) {
  test::TempDir t;
  test::write_text(t / "root" / "a.txt", "x");
  // Declared before the harness so that it outlives the engine, which keeps using it.
  FaultyFs files;
  test::EngineHarness h;
  files.fault = FaultyFs::Fault::Broken;
  ASSERT_TRUE(h.start(t / "root", t / "state" / "state.db", nullptr, "dev-a", &files));
  h.run_for(Duration::seconds(3));
  ASSERT_FALSE(h.of_kind("deferred").empty());
  EXPECT_EQ(h.of_kind("deferred")[0].detail, "another program needed it");

  files.fault = FaultyFs::Fault::Unreadable;
  // Long enough for the repeated tries to run out; the last error then adds that it gives up, and
  // nothing stays pending.
  h.run_for(Duration::seconds(200));
  auto errors = h.of_kind("error");
  ASSERT_GE(errors.size(), 2u);
  std::string text = std::make_error_code(std::errc::io_error).message();
  EXPECT_EQ(errors[0].detail, text);
  EXPECT_EQ(errors.back().detail, text + "; giving up until it changes again");
  EXPECT_EQ(h.engine->settle().pending(), 0u);
  EXPECT_FALSE(h.has("captured", "a.txt"));

  // The next change of the file brings it back (still new to the folder, so
  // after the new-file wait).
  files.fault = FaultyFs::Fault::None;
  h.touched(t / "root" / "a.txt");
  h.run_for(Duration::seconds(62));
  EXPECT_TRUE(h.has("captured", "a.txt"));
}

}  // namespace
}  // namespace kr::engine
namespace kr::engine {
namespace {

// Deletions wait for the rest of their burst, never for one another: a tree
// larger than one capture pass, deleted at once, goes as a whole.
TEST(CaptureTest, ATreeLargerThanOnePassDeletedAtOnceIsCapturedWhole) {
  Synced s;
  for (int i = 0; i < 6000; ++i) write_text(s.root / "big" / (std::to_string(i) + ".txt"), "x");
  s.start();
  s.h.run_for(Duration::seconds(5));
  ASSERT_TRUE(s.h.wait_uploaded(std::chrono::seconds(60)));
  fs::remove_all(s.root / "big");
  // One event for the folder stands for 6000 deletions, so the engine has to find the files below
  // it from its own records.
  s.changed("big", WatchKind::Removed);
  s.h.run_for(Duration::seconds(20));
  // An exact count: no file may be left over or reported twice.
  EXPECT_EQ(s.h.of_kind("deleted").size(), 6000u);
  EXPECT_EQ(s.h.engine->settle().pending(), 0u);
}

}  // namespace
}  // namespace kr::engine
