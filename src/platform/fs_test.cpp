#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/pages.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& parent) {
    std::string tmpl = (parent / "kr-fs-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(Pages, LargeMappingsStartOnAHugePageAndAreZeroed) {
  for (size_t n : {size_t{1}, size_t{4096}, size_t{5000}, (size_t{16} << 20) + 12345}) {
    auto* p = static_cast<uint8_t*>(map_pages(n));
    auto at = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(at % 4096, 0u) << n;
    if (n >= (size_t{2} << 20)) {
      EXPECT_EQ(at % (size_t{2} << 20), 0u) << n;
    }
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[n - 1], 0);
    p[n - 1] = 7;  // the whole length is writable
    unmap_pages(p, n);
  }
}

// Durable writes from page-aligned buffers skip the file cache for their
// whole pages; the bytes read back must be the same whichever way each part
// went: a tail after the last whole page, a buffer that does not start on a
// page, and a file system that may refuse writes past its cache (tmpfs).
TEST(WriteFile, EveryWayOfWritingGivesBackTheSameBytes) {
  std::vector<fs::path> roots = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) roots.emplace_back("/dev/shm");
  for (const fs::path& root : roots) {
    TempDir dir(root);
    ASSERT_FALSE(dir.path.empty());
    PageBytes buffer((size_t{3} << 20) + 8192);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    struct Case {
      const char* name;
      size_t offset, length;
      bool durable;
    };
    const Case cases[] = {
        {"whole pages", 0, size_t{3} << 20, true},
        {"a partial last page", 0, (size_t{3} << 20) + 123, true},
        {"not starting on a page", 16, (size_t{2} << 20) + 5, true},
        {"below the direct size", 0, 100000, true},
        {"not durable", 0, (size_t{3} << 20) + 123, false},
    };
    for (const Case& c : cases) {
      std::string path = (dir.path / "f").string();
      std::span<const uint8_t> bytes(buffer.data() + c.offset, c.length);
      ASSERT_FALSE(write_file(path, bytes, c.durable)) << root << ": " << c.name;
      std::vector<uint8_t> back;
      ASSERT_FALSE(read_file(path, back)) << root << ": " << c.name;
      EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end())) << root << ": " << c.name;
    }
    // A shorter write over a longer file leaves nothing of the old one.
    std::string path = (dir.path / "f").string();
    ASSERT_FALSE(write_file(path, std::span<const uint8_t>(buffer.data(), size_t{2} << 20), true));
    EXPECT_EQ(fs::file_size(path), size_t{2} << 20) << root;
  }
}

}  // namespace
}  // namespace kr::platform
