// What arrives and cannot be applied yet stays queued until it can; what
// arrives at a name that a link or a folder holds here ends clearly.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/mount.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

size_t inbox_rows(Computer& m) {
  auto st = m.h.engine->db().cached("SELECT COUNT(*) FROM inbox");
  return st ? static_cast<size_t>(*state::query_count(*st)) : 0;
}

// The other computer's edit and deletion below a folder that a drive is
// mounted over here wait, and are applied once the drive is unmounted, also
// by an engine started again meanwhile.
TEST(Arrive, ChangesBelowAMountPointWaitForTheUnmount) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart before the unmount" : "without a restart");
    FolderVault f;
    TwoComputers c(f.make);
    c.start();
    c.new_on_both("m/kept.txt", "first words\n");
    c.new_on_both("m/gone.txt", "to be deleted\n");
    if (HasFatalFailure()) return;
    ScopedMount drive;
    if (std::string why = drive.tmpfs(c.b.root / "m"); !why.empty()) GTEST_SKIP() << why;

    write_text(c.a.root / "m/kept.txt", "a's edit below the mount\n");
    c.a.touched("m/kept.txt");
    fs::remove(c.a.root / "m/gone.txt");
    c.a.touched("m/gone.txt", engine::WatchKind::Removed);
    c.a.settle();
    c.b.receive();
    EXPECT_TRUE(fs::is_empty(c.b.root / "m"));  // nothing written onto the drive
    EXPECT_EQ(inbox_rows(c.b), 2u);
    EXPECT_TRUE(c.b.h.has("deferred", "m/kept.txt"));

    ASSERT_TRUE(drive.unmount());
    if (restart) {
      c.b.h.engine.reset();
      EngineHarness& h = c.b.h;
      ASSERT_TRUE(h.start(c.b.root, c.b.state, open_vault(f.make, false), c.b.id));
    }
    // The back-off of the waiting items runs on the wall clock.
    for (int i = 0; i < 40 && inbox_rows(c.b) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.b.h.run_for(engine::Duration::seconds(2));
    }
    EXPECT_EQ(read_text(c.b.root / "m/kept.txt"), "a's edit below the mount\n");
    EXPECT_FALSE(fs::exists(c.b.root / "m/gone.txt"));
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  }
}

// A folder replaced by a file of its name: the file waits for the folder's
// deletions that a later pass applies, here one put off while another
// program writes the file, and (with KESTRUNE_LARGE_FOLDERS set, as it takes
// a while) those of a folder of more files than one pass takes.
TEST(Arrive, AFolderReplacedByAFileArrivesOnceItsDeletionsRan) {
  const bool large = std::getenv("KESTRUNE_LARGE_FOLDERS") != nullptr;
  const int files = large ? 5000 : 3;
  FolderVault f;
  TwoComputers c(f.make);
  for (int i = 0; i < files; ++i) write_text(c.a.root / "big" / (std::to_string(i) + ".txt"), std::to_string(i));
  c.start();
  c.a.settle();
  c.b.receive();
  ASSERT_EQ(read_text(c.b.root / "big/0.txt"), "0");

  int writer = large ? -1 : ::open((c.b.root / "big/0.txt").c_str(), O_WRONLY | O_CLOEXEC);
  fs::remove_all(c.a.root / "big");
  c.a.touched("big", engine::WatchKind::Removed);
  write_text(c.a.root / "big", "big is a file now\n");
  c.a.touched("big", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  if (writer >= 0) {
    EXPECT_TRUE(c.b.h.has("deferred", "big/0.txt"));
    EXPECT_TRUE(c.b.h.has("deferred", "big"));
    ::close(writer);
  }
  // The back-off of the waiting items runs on the wall clock.
  for (int i = 0; i < 60 && inbox_rows(c.b) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.b.h.run_for(engine::Duration::seconds(2));
  }
  ASSERT_TRUE(fs::is_regular_file(c.b.root / "big"));
  EXPECT_EQ(read_text(c.b.root / "big"), "big is a file now\n");
  EXPECT_EQ(inbox_rows(c.b), 0u);
}

// A symbolic link at the name where a version arrives is this computer's
// own: it stays, and the version is kept beside it, at once.
TEST(Arrive, AVersionArrivingAtALinkIsKeptBesideIt) {
  FolderVault f;
  TwoComputers c(f.make);
  c.start();
  write_text(c.b.root / "target.txt", "what the link shows\n");
  fs::create_symlink("target.txt", c.b.root / "new.txt");
  write_text(c.a.root / "new.txt", "made on a\n");
  c.a.touched("new.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  EXPECT_TRUE(fs::is_symlink(c.b.root / "new.txt"));
  EXPECT_EQ(fs::read_symlink(c.b.root / "new.txt"), "target.txt");
  EXPECT_FALSE(c.b.h.has("deferred", "new.txt"));
  ASSERT_EQ(c.b.h.of_kind("conflict").size(), 1u);
  bool kept = false;
  for (const auto& [rel, bytes] : contents(c.b.root)) kept = kept || (rel != "new.txt" && bytes == "made on a\n");
  EXPECT_TRUE(kept);
  EXPECT_EQ(inbox_rows(c.b), 0u);
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

// A folder's change of letter case reaches the other computer, as a file's
// does, and the folder has one spelling there.
TEST(Arrive, AFoldersCaseOnlyRenameArrives) {
  FolderVault f;
  TwoComputers c(f.make);
  c.start();
  c.new_on_both("Dir/f.txt", "in Dir\n");
  c.new_on_both("Dir/g.txt", "also in Dir\n");
  if (HasFatalFailure()) return;
  fs::rename(c.a.root / "Dir", c.a.root / "dir");
  c.a.touched("Dir", engine::WatchKind::Removed);
  c.a.touched("dir", engine::WatchKind::Created);
  c.exchange();
  EXPECT_EQ(read_text(c.b.root / "dir/f.txt"), "in Dir\n");
  EXPECT_EQ(read_text(c.b.root / "dir/g.txt"), "also in Dir\n");
  EXPECT_FALSE(fs::exists(c.b.root / "Dir"));
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  EXPECT_TRUE(c.b.h.of_kind("conflict").empty());
}

}  // namespace
}  // namespace kr::test
