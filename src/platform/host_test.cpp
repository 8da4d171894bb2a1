#include "platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/pages.h"
#include "support/open_files_limit.h"

namespace kr::platform {
namespace {

// Started with the usual soft limit, the program may then open as many files
// as the hard limit allows; a second call changes nothing.
TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const uint64_t usual = std::min<uint64_t>(1024, test::OpenFilesLimit::hard() / 2);
  test::OpenFilesLimit low(usual);
  ASSERT_TRUE(low.ok());
  ASSERT_EQ(test::OpenFilesLimit::soft(), usual);
  ASSERT_FALSE(raise_open_files_limit());
  EXPECT_EQ(test::OpenFilesLimit::soft(), test::OpenFilesLimit::hard());
  ASSERT_FALSE(raise_open_files_limit());
  EXPECT_EQ(test::OpenFilesLimit::soft(), test::OpenFilesLimit::hard());
}

// The huge pages of the mapping that starts at `start`, in kB, from
// /proc/self/smaps; -1 when it is not found.
long huge_kb_of(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream head;
  head << std::hex << reinterpret_cast<uintptr_t>(start) << '-';
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find(':') > line.find(' ')) in = line.starts_with(head.str());
    if (in && line.starts_with("AnonHugePages:")) return std::stol(line.substr(14));
  }
  return -1;
}

// A buffer sized for the worst case but holding kilobytes (a seal worker's
// scratch) is faulted in by small pages: its first byte written does not
// pull in a 2 MiB page.
TEST(Pages, OnlyBuffersAskedForHugePagesGetThem) {
  constexpr size_t kBytes = size_t{8} << 20;
  void* huge = map_pages(kBytes, true);
  void* small = map_pages(kBytes, false);
  static_cast<volatile uint8_t*>(huge)[0] = 1;
  static_cast<volatile uint8_t*>(small)[0] = 1;
  const long huge_kb = huge_kb_of(huge), small_kb = huge_kb_of(small);
  unmap_pages(huge, kBytes);
  unmap_pages(small, kBytes);
  EXPECT_EQ(small_kb, 0);
  if (huge_kb <= 0) GTEST_SKIP() << "this system backs no mapping with huge pages";
}

}  // namespace
}  // namespace kr::platform
