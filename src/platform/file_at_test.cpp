#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/out_file.h"
#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

// Only a plain file at the name is read: a link is never followed out, and a
// FIFO is refused without waiting for a writer.
TEST(FileAt, ReadsOnlyAPlainFileAndSwapsTwoNamesInOneStep) {
  test::TempDir t;
  test::TempDir outside;
  test::write_text(t / "file", "inside");
  test::write_text(outside / "secret", "outside");
  fs::create_symlink(outside / "secret", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  Dir dir;
  ASSERT_FALSE(open_dir_beneath(t.str(), {}, false, dir));

  auto read = [&](const std::string& name, std::string& out) {
    out.clear();
    return read_file_at(dir, name, [&](std::span<const uint8_t> b) { out.append(b.begin(), b.end()); });
  };
  std::string got;
  EXPECT_FALSE(read("file", got));
  EXPECT_EQ(got, "inside");
  EXPECT_EQ(read("link", got), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read("fifo", got), std::errc::invalid_argument);
  EXPECT_EQ(read("missing", got), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(got.empty());

  test::write_text(t / "other", "other");
  ASSERT_FALSE(exchange_at(dir, "file", "other"));
  EXPECT_EQ(test::read_text(t / "file"), "other");
  EXPECT_EQ(test::read_text(t / "other"), "inside");
  EXPECT_EQ(exchange_at(dir, "file", "missing"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(test::read_text(t / "file"), "other");
}

}  // namespace
}  // namespace kr::platform
