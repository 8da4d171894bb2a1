/*
 * Checks FileLock within one process, which works because separate opens of the same file exclude
 * each other.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeAndNeverThroughALink) {
  test::TempDir t;
  std::string path = (t / "engine.lock").string();
  {
    auto first = FileLock::try_exclusive(path);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = FileLock::try_exclusive(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
    // The moved-from lock must give up its descriptor, or the file would have two owners.
    FileLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(FileLock::try_exclusive(path)) << "a moved lock is still held";
  }
  EXPECT_TRUE(FileLock::try_exclusive(path)) << "released when dropped";

  // The link's target does not exist, so an open that followed the link would create it; the last
  // check shows that it did not.
  fs::create_symlink(t / "elsewhere", t / "link.lock");
  auto linked = FileLock::try_exclusive((t / "link.lock").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
}

}  // namespace
}  // namespace kr::platform
