// Files whose size is not their cost: a sparse image takes its data, not its
// size, on the other computer, after a restore and in staging, also on a disk
// smaller than the image; and a log its writer keeps open still arrives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/lib/staging.h"
#include "gentle/read.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "support/mount.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// A 48 MiB image holding 2 MiB of data in two extents, the second one off
// any block boundary, the rest holes.
constexpr uint64_t kImageSize = 48 * kMiB;
constexpr uint64_t kImageData = 2 * kMiB;

void write_image(const fs::path& path) {
  std::string extent(kMiB, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : extent) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x | 1);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, extent.data(), extent.size(), 0), ssize_t(kMiB));
  ASSERT_EQ(::pwrite(fd, extent.data(), extent.size(), 30 * kMiB + 12345), ssize_t(kMiB));
  ASSERT_EQ(::ftruncate(fd, kImageSize), 0);
  ::close(fd);
}

uint64_t blocks_bytes(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return uint64_t(st.st_blocks) * 512;
}

std::string digest_of(const fs::path& path) { return to_hex(blake3::hash(blake3::bytes(read_text(path)))); }

// Whether files in dir keep holes: a file with a 1 MiB hole takes less.
bool keeps_holes(const fs::path& dir) {
  const fs::path probe = dir / ".holes";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool holes = fd >= 0 && ::pwrite(fd, "x", 1, kMiB) == 1 && blocks_bytes(probe) < kMiB;
  if (fd >= 0) ::close(fd);
  fs::remove(probe);
  return holes;
}

// What an image's copy may take: its data, rounded out to blocks, and a
// little for the file system's own bookkeeping.
constexpr uint64_t kImageMost = kImageData + kMiB;

TEST(BigFiles, SparseImageTakesItsDataOnTheOtherComputerAfterARestoreAndInStaging) {
  FolderVault f;
  TwoComputers c(f.make);
  if (!keeps_holes(c.t.path())) {
    GTEST_SKIP() << "this file system keeps no holes";
  }
  c.start();
  write_image(c.a.root / "disk.img");
  ASSERT_LE(blocks_bytes(c.a.root / "disk.img"), kImageMost);
  const std::string want = digest_of(c.a.root / "disk.img");
  c.a.touched("disk.img", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();

  ASSERT_TRUE(fs::exists(c.b.root / "disk.img"));
  EXPECT_EQ(fs::file_size(c.b.root / "disk.img"), kImageSize);
  EXPECT_EQ(digest_of(c.b.root / "disk.img"), want);
  EXPECT_LE(blocks_bytes(c.b.root / "disk.img"), kImageMost) << "received";

  // From the history: one version, and every version.
  auto vault = open_vault(f.make, false);
  ASSERT_TRUE(vault);
  auto scan = vault->scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  auto current = store::model::current_version_list(scan->versions);
  ASSERT_EQ(current.size(), 1u);
  const store::FileVersion* image = current.begin()->second;
  store::restore::Reader reader(*vault, *scan, std::vector<const store::FileVersion*>{image});
  auto one = store::restore::write_version(reader, *image, (c.t / "one").string(), "disk.img");
  ASSERT_TRUE(one) << one.error().display();
  std::atomic<bool> stop{false};
  auto every = store::restore::restore_all(*vault, *scan, {image}, (c.t / "every").string(), false, {}, stop);
  ASSERT_TRUE(every) << every.error().display();
  ASSERT_EQ(every->restored, 1u);
  for (const fs::path& restored : {c.t / "one" / "disk.img", c.t / "every" / "disk.img"}) {
    SCOPED_TRACE(restored.string());
    EXPECT_EQ(digest_of(restored), want);
    EXPECT_LE(blocks_bytes(restored), kImageMost);
  }

  // The staging copy capture reads a large file into.
  auto staged = engine::StagingTarget::staged((c.t / "staging").string());
  ASSERT_TRUE(staged) << staged.error().message();
  auto read = gentle::read((c.a.root / "disk.img").string(), [&](std::span<const uint8_t> b) { return staged->write(b); });
  ASSERT_TRUE(read && read->is_complete());
  std::fstream* in = staged->rewound();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(digest_of(staged->file_path()), want);
  EXPECT_LE(blocks_bytes(staged->file_path()), kImageMost) << "staged";
}

// Each computer's folder and state (its staging among it) on a disk of 24
// MiB: the 48 MiB image goes out from one and arrives on the other.
TEST(BigFiles, SparseImageIsSentFromAndReceivedOnADiskSmallerThanItsSize) {
  FolderVault f;
  TwoComputers c(f.make);
  fs::create_directories(c.a.state.parent_path());
  ScopedMount root_a, state_a, root_b;
  for (auto [mount, at] : {std::pair{&root_a, c.a.root}, {&state_a, c.a.state.parent_path()}, {&root_b, c.b.root}})
    if (std::string why = mount->tmpfs(at, "size=24m"); !why.empty()) {
      GTEST_SKIP() << why;
    }
  c.start();
  write_image(c.a.root / "disk.img");
  const std::string want = digest_of(c.a.root / "disk.img");
  c.a.touched("disk.img", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  ASSERT_TRUE(fs::exists(c.b.root / "disk.img"));
  EXPECT_EQ(digest_of(c.b.root / "disk.img"), want);
  EXPECT_EQ(fs::file_size(c.b.root / "disk.img"), kImageSize);
}

// A writer that keeps its log open, as loggers do, adding a line now and
// then: each line reaches the other computer within two minutes, and the
// reads are put off only before the first one.
TEST(BigFiles, LogItsWriterKeepsOpenArrivesLineByLine) {
  FolderVault f;
  TwoComputers c(f.make);
  c.start();
  int log = ::open((c.a.root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  std::string written;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(log, line.data(), line.size()), ssize_t(line.size()));
    written += line;
    c.a.touched("app.log", i == 0 ? engine::WatchKind::Created : engine::WatchKind::Modified);
    // A file read while it is open for writing must have been still for a
    // moment (real time, which the engines' clocks do not move).
    std::this_thread::sleep_for(gentle::kSettledFor + std::chrono::milliseconds(100));
    // A new file waits a minute before it is read at all.
    if (i == 0) c.a.h.run_for(engine::Duration::seconds(20));
    c.a.settle();
    c.b.receive();
    ASSERT_EQ(read_text(c.b.root / "app.log"), written);
  }
  ::close(log);
  EXPECT_EQ(c.a.h.of_kind("deferred").size(), 3u);
}

}  // namespace
}  // namespace kr::test
