// Full disks and failing drives under two computers on one vault: what was
// applied is on the disk before it is recorded, what the state database
// cannot record is done again once it can, and nothing is given up on or
// fetched to fill a disk.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "engine/sync/apply.h"
#include "platform/fs.h"
#include "support/file_size_limit.h"
#include "support/hooked_storage.h"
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

// Fills the file system holding `at` with a file there; removing it makes
// the room again.
void fill(const fs::path& at) {
  std::ofstream out(at, std::ios::binary);
  std::string block(1 << 16, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

// A new file of `size` bytes of little pattern, made on m at rel.
std::string write_big(Computer& m, const std::string& rel, size_t size) {
  std::string big(size, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  write_text(m.root / rel, big);
  m.touched(rel, engine::WatchKind::Created);
  return big;
}

size_t count(const Computer& m, std::string_view kind, std::string_view path) {
  size_t n = 0;
  for (const auto& e : m.h.of_kind(kind)) n += e.path == path;
  return n;
}

bool shows_unwritable(const Computer& m) {
  for (const auto& e : m.h.of_kind("error"))
    if (e.detail.starts_with(engine::kStateUnwritable)) return true;
  return false;
}

// With the state disk full, an edit made here, an incoming file and an
// upload are recorded once there is room again: the failure is said
// meanwhile, the incoming file is not written again pass after pass, the
// other computer's later edit arrives as an edit (no conflict copy), and
// after a restart no file goes back to what it held before.
TEST(DiskTrouble, WhatTheFullStateDiskRefusedIsRecordedOnceItHasRoom) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount state_disk;
  fs::create_directories(c.a.state.parent_path());
  if (std::string why = state_disk.tmpfs(c.a.state.parent_path()); !why.empty()) GTEST_SKIP() << why;
  c.start();
  c.new_on_both("doc.txt", "first words\n");
  if (HasFatalFailure()) return;
  write_text(c.b.root / "new.txt", "made on b\n");
  c.b.touched("new.txt", engine::WatchKind::Created);
  c.b.settle();
  // a pulls new.txt; the inbox pass of the next pass would apply it.
  for (int i = 0; i < 60 && c.a.h.of_kind("received").empty(); ++i) {
    c.a.h.clock.advance(engine::Duration::seconds(1));
    c.a.h.pass();
  }
  ASSERT_FALSE(c.a.h.of_kind("received").empty());

  const fs::path filler = c.a.state.parent_path() / "filler";
  fill(filler);
  write_text(c.a.root / "doc.txt", "a's edit while its state disk is full\n");
  c.a.touched("doc.txt");
  c.a.h.run_for(engine::Duration::seconds(62));
  EXPECT_TRUE(shows_unwritable(c.a));
  EXPECT_TRUE(c.a.h.engine->state_unwritable().has_value());
  // Tried again with the back-off, not written and hashed at every pass.
  EXPECT_LE(count(c.a, "applied", "new.txt"), 7u);

  fs::remove(filler);
  c.a.h.run_for(engine::Duration::seconds(62));
  ASSERT_TRUE(c.a.h.wait_uploaded());
  EXPECT_FALSE(c.a.h.engine->state_unwritable().has_value());
  EXPECT_EQ(read_text(c.a.root / "new.txt"), "made on b\n");
  c.b.receive();
  ASSERT_EQ(read_text(c.b.root / "doc.txt"), "a's edit while its state disk is full\n");

  write_text(c.b.root / "doc.txt", "b's later edit\n");
  c.b.touched("doc.txt");
  c.b.settle();
  c.a.receive();
  EXPECT_EQ(read_text(c.a.root / "doc.txt"), "b's later edit\n");

  c.a.h.engine.reset();
  ASSERT_TRUE(c.a.h.start(c.a.root, c.a.state, c.vault_shared(), c.a.id));
  c.exchange();
  EXPECT_EQ(read_text(c.a.root / "doc.txt"), "b's later edit\n");
  EXPECT_EQ(read_text(c.b.root / "doc.txt"), "b's later edit\n");
  EXPECT_TRUE(c.a.h.of_kind("conflict").empty());
  EXPECT_TRUE(c.b.h.of_kind("conflict").empty());
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
}

// A file too large to be read into memory, captured while the state disk
// has no room for its staging copy, waits with the reason and arrives on the
// other computer once there is room: never given up on.
TEST(DiskTrouble, ALargeFileCapturedWithTheStateDiskFullArrivesOnceThereIsRoom) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount state_disk;
  fs::create_directories(c.a.state.parent_path());
  if (std::string why = state_disk.tmpfs(c.a.state.parent_path(), "size=64m"); !why.empty()) GTEST_SKIP() << why;
  c.start();
  const fs::path filler = c.a.state.parent_path() / "filler";
  fill(filler);

  const std::string big = write_big(c.a, "big.bin", 40u << 20);
  // Longer than four tries of the read with their back-off.
  c.a.h.run_for(engine::Duration::seconds(600), engine::Duration::seconds(5));
  bool said = false;
  for (const auto& e : c.a.h.of_kind("deferred"))
    said = said || (e.path == "big.bin" && e.detail == "no space left for reading it (42 MB needed)");
  EXPECT_TRUE(said);
  for (const auto& e : c.a.h.of_kind("error")) EXPECT_EQ(e.detail.find("giving up"), std::string::npos) << e.detail;

  fs::remove(filler);
  c.a.h.run_for(engine::Duration::seconds(300), engine::Duration::seconds(5));
  ASSERT_TRUE(c.a.h.wait_uploaded(std::chrono::seconds(60)));
  c.b.receive();
  EXPECT_TRUE(read_text(c.b.root / "big.bin") == big);
}

// A vault folder whose pack reads are counted.
struct CountedVault {
  TempDir vault_dir;
  std::shared_ptr<std::atomic<int>> pack_reads = std::make_shared<std::atomic<int>>(0);
  StorageFactory make = [this]() -> std::unique_ptr<store::Storage> {
    auto reads = pack_reads;
    return std::make_unique<HookedStorage>(
        std::make_unique<store::FolderStorage>(vault_dir.path().string()),
        [reads](std::string_view op, std::string_view key) -> std::optional<store::Error> {
          if ((op == "get" || op == "get_range") && key.starts_with("packs/")) ++*reads;
          return std::nullopt;
        });
  };
};

// Leaves about `bytes` free on the file system holding `dir`, taken by a
// file there (allocated, not written, so it takes no time).
std::string leave_free(const fs::path& dir, uint64_t bytes) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return "cannot ask " + dir.string() + " for its free space";
  uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  if (free <= bytes) return {};
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot make a filler";
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(free - bytes));
  // btrfs counts what was allocated as taken only once it is committed.
  (void)::syncfs(fd);
  ::close(fd);
  return rc == 0 ? std::string() : "cannot allocate the filler: " + std::string(std::strerror(rc));
}

// A file larger than the receiving folder's free space is not fetched while
// it cannot fit: it waits with what it needs, and arrives soon after room is
// made, before its back-off would have brought it round; on each kind of
// file system that can be mounted here.
TEST(DiskTrouble, AnIncomingFileThatCannotFitWaitsUnfetchedUntilThereIsRoom) {
  struct Kind {
    const char* type;
    uint64_t mib;
  };
  for (Kind k : {Kind{"tmpfs", 32}, Kind{"ext4", 64}, Kind{"xfs", 300}, Kind{"btrfs", 128}}) {
    SCOPED_TRACE(k.type);
    CountedVault f;
    TwoComputers c(f.make);
    ScopedMount drive;
    std::string why = std::string(k.type) == "tmpfs"
                          ? drive.tmpfs(c.b.root, "size=" + std::to_string(k.mib) + "m")
                          : drive.image(c.t / "drive.img", c.b.root, k.type, k.mib);
    if (!why.empty()) {
      std::cerr << "not on " << k.type << ": " << why << "\n";
      continue;
    }
    c.start();
    const std::string big = write_big(c.a, "big.bin", 12u << 20);
    c.a.settle();
    ASSERT_EQ(leave_free(c.b.root, 6u << 20), "");

    const int before = *f.pack_reads;
    c.b.receive();
    c.b.h.run_for(engine::Duration::seconds(120));
    EXPECT_EQ(*f.pack_reads - before, 0) << "fetched while it could not fit";
    EXPECT_FALSE(fs::exists(c.b.root / "big.bin"));
    bool said = false;
    for (const auto& e : c.b.h.of_kind("deferred"))
      said = said || (e.path == "big.bin" && e.detail.starts_with("needs 13 MB, ") && e.detail.ends_with(" MB free"));
    EXPECT_TRUE(said);
    for (const auto& e : fs::directory_iterator(c.b.root))
      EXPECT_FALSE(engine::sync::is_temp_sibling(e.path().filename().string())) << e.path();

    // Room made; btrfs says so once it committed the removal.
    fs::remove(c.b.root / "filler");
    ASSERT_FALSE(platform::sync_file_system(c.b.root.string()));
    c.b.h.run_for(engine::Duration::seconds(3));
    EXPECT_TRUE(fs::exists(c.b.root / "big.bin") && read_text(c.b.root / "big.bin") == big);
    c.b.h.engine.reset();
  }
}

// A file larger than the folder's drive takes (as FAT takes no file of 4 GiB,
// here this process's file size limit) waits, and is never fetched.
TEST(DiskTrouble, AnIncomingFileLargerThanTheDriveTakesIsNeverFetched) {
  CountedVault f;
  TwoComputers c(f.make);
  c.start();
  write_big(c.a, "big.bin", 6u << 20);
  c.a.settle();

  const int before = *f.pack_reads;
  {
    FileSizeLimit limit(4u << 20);
    ASSERT_TRUE(limit.ok());
    c.b.receive();
    c.b.h.run_for(engine::Duration::seconds(60));
  }
  EXPECT_EQ(*f.pack_reads - before, 0);
  EXPECT_FALSE(fs::exists(c.b.root / "big.bin"));
  bool said = false;
  for (const auto& e : c.b.h.of_kind("deferred"))
    said = said || (e.path == "big.bin" && e.detail == "larger than this drive takes");
  EXPECT_TRUE(said);
}

// A deletion that arrives for a drive that went read-only says so, deletes
// nothing anywhere, and is done once the drive is writable again.
TEST(DiskTrouble, ADeletionOnAReadOnlyDriveSaysSoAndWaits) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount drive;
  if (std::string why = drive.tmpfs(c.b.root); !why.empty()) GTEST_SKIP() << why;
  c.start();
  c.new_on_both("gone.txt", "to be deleted\n");
  if (HasFatalFailure()) return;
  ASSERT_EQ(drive.remount(MS_RDONLY), "");
  fs::remove(c.a.root / "gone.txt");
  c.a.touched("gone.txt", engine::WatchKind::Removed);
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "gone.txt"), "to be deleted\n");
  bool said = false;
  for (const auto& e : c.b.h.of_kind("deferred")) {
    if (e.path != "gone.txt") continue;
    EXPECT_EQ(e.detail, "Read-only file system");
    said = true;
  }
  EXPECT_TRUE(said);

  ASSERT_EQ(drive.remount(0), "");
  for (int i = 0; i < 40 && fs::exists(c.b.root / "gone.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.b.h.run_for(engine::Duration::seconds(2));
  }
  EXPECT_FALSE(fs::exists(c.b.root / "gone.txt"));
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
}

}  // namespace
}  // namespace kr::test
