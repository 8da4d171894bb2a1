#include "platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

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

}  // namespace
}  // namespace kr::platform
