#include "engine/sync/disk_abilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kr::engine::sync {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Whatever forms the file system lacks, a placement never replaces what is
// at the name, and a file that is not ours stays whole when it cannot move.
TEST(DiskAbilities, APlacementNeverReplacesWhateverFormsAreMissing) {
  const struct {
    const char* name;
    bool checked_rename, links;  // what the file system has
  } cases[] = {
      {"every form", true, true},
      {"hard links only", false, true},
      {"a look before a plain rename", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir t;
    DiskAbilities can;
    if (!k.checked_rename) can.no_rename_no_replace();
    if (!k.links) can.no_links();
    platform::Dir dir;
    ASSERT_FALSE(platform::open_dir_beneath(t.str(), {}, false, dir));
    write_text(t / ".~kr-000000000001.tmp", "new");
    write_text(t / "taken.txt", "here first");

    EXPECT_EQ(place_new(can, dir, ".~kr-000000000001.tmp", dir, "taken.txt"), std::errc::file_exists);
    EXPECT_EQ(read_text(t / "taken.txt"), "here first");
    EXPECT_EQ(read_text(t / ".~kr-000000000001.tmp"), "new");

    EXPECT_FALSE(place_new(can, dir, ".~kr-000000000001.tmp", dir, "free.txt"));
    EXPECT_EQ(read_text(t / "free.txt"), "new");
    EXPECT_FALSE(fs::exists(t / ".~kr-000000000001.tmp"));

    // A user's file moved to a copy's name: refused, it stays at its name.
    EXPECT_EQ(place_new(can, dir, "free.txt", dir, "taken.txt", false), std::errc::file_exists);
    EXPECT_EQ(read_text(t / "free.txt"), "new");
    EXPECT_FALSE(place_new(can, dir, "free.txt", dir, "copy.txt", false));
    EXPECT_EQ(read_text(t / "copy.txt"), "new");
    EXPECT_FALSE(fs::exists(t / "free.txt"));
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(t.path())) left += e.path().filename().string().starts_with(".~kr-");
    EXPECT_EQ(left, 0u);

    EXPECT_EQ(swap(can, dir, "copy.txt", "taken.txt") == std::errc::operation_not_supported, !can.swaps());
  }
}

}  // namespace
}  // namespace kr::engine::sync
