// The inotify layer on the real kernel: a queue that really overflows is
// decoded as Overflow, stop wakes a waiting reader from another thread, and
// a listing never takes a link for a folder.
#include "platform/inotify.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

TEST(Inotify, FullQueueReadsAsOverflow) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "queue limit " << limit << " too large to fill here";
  test::TempDir dir;
  auto in = open_inotify();
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE((*in)->add_watch(dir.str()).has_value());
  int a = ::open((dir / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  int b = ::open((dir / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // Two files take turns because the kernel merges a record identical to the last one queued;
  // writes to one file alone would never fill the queue. With a limit of 16384 this makes 32768
  // writes, twice what fits.
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  bool overflow = false;
  // The overflow record is queued behind those that fitted, and one wait returns a single buffer
  // of them, so it can take several reads to reach it.
  for (int reads = 0; !overflow && reads < 1000; ++reads) {
    auto w = (*in)->wait(std::nullopt);
    ASSERT_TRUE(w.has_value());
    for (const auto& r : w->records) overflow = overflow || r.change == Change::Overflow;
  }
  EXPECT_TRUE(overflow);
}

TEST(Inotify, StopWakesAWaitingReaderForGood) {
  test::TempDir dir;
  auto in = open_inotify();
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE((*in)->add_watch(dir.str()).has_value());
  // A wait with a time limit and nothing to read ends empty.
  auto idle = (*in)->wait(std::chrono::milliseconds(10));
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->stopped);
  EXPECT_TRUE(idle->records.empty());
  // The stop may come before or during the wait below; both must end it, since the eventfd stays
  // readable.
  std::thread stopper([&] { (*in)->stop(); });
  auto w = (*in)->wait(std::nullopt);
  stopper.join();
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->stopped);
  // This wait has no time limit, so it would hang if the first one had reset the switch.
  EXPECT_TRUE((*in)->wait(std::nullopt)->stopped);
}

TEST(Inotify, RecordsNameTheEntryAndListingsSkipLinks) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  test::write_text(dir / "file", "x");
  auto in = open_inotify();
  ASSERT_TRUE(in.has_value());
  // The link leads to a real folder, so this fails only because the watch does not follow it.
  EXPECT_EQ((*in)->add_watch((dir / "link").string()).error(), std::errc::not_a_directory);
  EXPECT_EQ((*in)->add_watch((dir / "file").string()).error(), std::errc::not_a_directory);
  auto wd = (*in)->add_watch(dir.str());
  ASSERT_TRUE(wd.has_value());

  auto entries = (*in)->list(dir.str());
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, bool> is_dir;
  // Collected in a map because the listing comes in no fixed order.
  for (const auto& e : *entries) is_dir[e.name] = e.is_dir;
  EXPECT_EQ(is_dir, (std::map<std::string, bool>{{"file", false}, {"link", false}, {"real", true}}));

  // The earlier entries were made before the watch, and listing queues nothing that kMask asks
  // for, so this folder gives the only record.
  fs::create_directory(dir / "made");
  auto w = (*in)->wait(std::nullopt);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->records.size(), 1u);
  EXPECT_EQ(w->records[0].watch, *wd);
  EXPECT_EQ(w->records[0].change, Change::Created);
  EXPECT_TRUE(w->records[0].is_dir);
  EXPECT_EQ(w->records[0].name, "made");
}

}  // namespace
}  // namespace kr::platform
