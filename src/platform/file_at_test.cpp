#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// Whether files in dir keep holes: a file with a 1 MiB hole takes less.
bool keeps_holes(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  { std::ofstream(probe).seekp(1 << 20) << 'x'; }
  struct stat st;
  bool holes = ::stat(probe.c_str(), &st) == 0 && st.st_blocks * 512 < (1 << 20);
  fs::remove(probe);
  return holes;
}

// Zeros written as whole aligned blocks become holes, wherever they fall in
// the writes (a run that starts inside a write, one that spans two, one at
// the end that only the size brings back), and what is read back is exactly
// what was written, with the time that was set last.
TEST(FileAt, WrittenZerosStayHolesAndTheContentIsExact) {
  test::TempDir t;
  constexpr size_t kMiB = 1 << 20;
  auto data = [](size_t n, char c) { return std::string(n, c); };
  auto zeros = [](size_t n) { return std::string(n, '\0'); };
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    size_t most_data;  // bytes of data blocks the file may take at most
  } cases[] = {
      {"hole, data, hole at the end", {zeros(4 * kMiB), data(100, 'a'), zeros(4 * kMiB)}, 64 * 1024},
      {"unaligned data around zeros in one write", {data(10, 'b') + zeros(3 * kMiB) + data(5000, 'c') + zeros(7)},
       64 * 1024},
      {"a run of zeros across writes", {data(4097, 'd'), zeros(kMiB), zeros(kMiB + 3), data(1, 'e')}, 64 * 1024},
      {"no zeros at all", {data(kMiB, 'f'), data(3, 'g')}, 2 * kMiB},
      {"only zeros", {zeros(8 * kMiB)}, 0},
  };
  const bool holes = keeps_holes(t.path());
  const int64_t when = 1'600'000'000'123'456'789;
  Dir dir;
  ASSERT_FALSE(open_dir_beneath(t.str(), {}, false, dir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutFile f;
    ASSERT_FALSE(OutFile::create_new_at(dir, c.name, f));
    std::string want;
    for (const auto& w : c.writes) {
      ASSERT_FALSE(f.write({reinterpret_cast<const uint8_t*>(w.data()), w.size()}));
      want += w;
    }
    ASSERT_FALSE(f.set_modified_ns(when));
    ASSERT_FALSE(f.close());
    std::ostringstream got;
    got << std::ifstream(t / c.name, std::ios::binary).rdbuf();
    EXPECT_TRUE(got.str() == want) << "content differs; size " << got.str().size() << " of " << want.size();
    struct stat st;
    ASSERT_EQ(::stat((t / c.name).c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, when);
    if (holes) {
      EXPECT_LE(uint64_t(st.st_blocks) * 512, c.most_data);
    }
  }
  if (!holes) {
    GTEST_SKIP() << "this file system keeps no holes: only the content was checked";
  }
}

}  // namespace
}  // namespace kr::platform
