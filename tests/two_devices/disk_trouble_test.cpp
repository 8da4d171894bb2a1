// Full disks and failing drives under two computers on one vault: what was
// applied is on the disk before it is recorded, what the state database
// cannot record is done again once it can, and nothing is given up on or
// fetched to fill a disk.
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/mount.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

// A drive that fails (or loses power) a moment after a file was applied and
// recorded still holds the file once it is plugged in again, so the next
// start finds nothing deleted and the other computer keeps its copy. The
// drive is an ext4 image that turns read-only on an error, with a commit
// interval longer than the test, so only the engine's own sync can have put
// the file on the disk.
TEST(DiskTrouble, ADriveFailingRightAfterAnApplyKeepsTheAppliedFile) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount drive;
  const fs::path image = c.t / "drive.img";
  if (std::string why = drive.image(image, c.b.root, "ext4", 64, "errors=remount-ro,commit=600"); !why.empty())
    GTEST_SKIP() << why;
  const fs::path trigger = "/sys/fs/ext4/" + ScopedMount::device_of(c.b.root) + "/trigger_fs_error";
  if (!fs::exists(trigger)) GTEST_SKIP() << "this kernel cannot fail an ext4 drive on demand (" << trigger << ")";
  c.start();

  write_text(c.a.root / "keep.txt", "kept through a failing drive\n");
  c.a.touched("keep.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  ASSERT_TRUE(c.b.h.has("applied", "keep.txt"));

  // The drive fails and is pulled; the engine goes with it.
  std::ofstream(trigger) << "the drive failed\n";
  c.b.h.engine.reset();
  ASSERT_TRUE(drive.unmount());
  ASSERT_EQ(drive.image(image, c.b.root, "ext4", 64), "");
  EXPECT_EQ(read_text(c.b.root / "keep.txt"), "kept through a failing drive\n");

  ASSERT_TRUE(c.b.h.start(c.b.root, c.b.state, open_vault(f.make, false), c.b.id));
  c.b.settle();
  c.a.receive();
  EXPECT_FALSE(c.b.h.has("deleted", "keep.txt"));
  EXPECT_EQ(read_text(c.a.root / "keep.txt"), "kept through a failing drive\n");
}

}  // namespace
}  // namespace kr::test
