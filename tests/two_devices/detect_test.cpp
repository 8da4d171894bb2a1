// What a computer's own folder goes through before it is captured: a drive
// mounted over a synced folder, a folder renamed, a name's letter case
// changed. The other computer never loses a file over it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "store/backend/folder_storage.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

struct Folder {
  TempDir vault_dir;
  StorageFactory make = [this]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
};

// A tmpfs mounted at a folder for the test's length.
struct Mount {
  fs::path at;
  bool ok = false;
  explicit Mount(fs::path p) : at(std::move(p)) { ok = ::mount("kestrune-test", at.c_str(), "tmpfs", 0, "size=1m") == 0; }
  ~Mount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(LocalDetection, ADriveMountedOverASyncedFolderCostsNoFile) {
  Folder f;
  TwoComputers c(f.make);
  c.start();
  write_text(c.a.root / "m/p1.txt", "under the mount\n");
  c.a.touched("m/p1.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  ASSERT_EQ(read_text(c.b.root / "m/p1.txt"), "under the mount\n");

  {
    Mount drive(c.a.root / "m");
    if (!drive.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    write_text(c.a.root / "m/on-the-drive.txt", "the drive's own file\n");
    // The next rescan, and a removal reported for the hidden file.
    c.a.h.deliver({engine::WatchKind::Overflow, c.a.root.string(), {}});
    c.a.touched("m/p1.txt", engine::WatchKind::Removed);
    c.a.settle();
    c.b.receive();
    EXPECT_FALSE(c.a.h.has("deleted", "m/p1.txt"));
    EXPECT_TRUE(c.a.h.has("skipped", "m"));
    EXPECT_EQ(read_text(c.b.root / "m/p1.txt"), "under the mount\n");
    EXPECT_FALSE(fs::exists(c.b.root / "m/on-the-drive.txt"));
  }
  // Unmounted: the file is there again as it was, and nothing moves.
  c.a.h.deliver({engine::WatchKind::Overflow, c.a.root.string(), {}});
  c.exchange(1);
  EXPECT_EQ(read_text(c.a.root / "m/p1.txt"), "under the mount\n");
  EXPECT_EQ(read_text(c.b.root / "m/p1.txt"), "under the mount\n");
  EXPECT_FALSE(c.a.h.has("deleted", "m/p1.txt"));
}

}  // namespace
}  // namespace kr::test
