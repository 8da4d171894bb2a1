/*
 * Runs list_entries, path_kind and link_no_replace against real files in a temporary folder. Both
 * tests build their own tree, so neither depends on the other.
 */
#include "platform/dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

TEST(Dir, EntriesTellFoldersFromFilesAndLinks) {
  test::TempDir t;
  fs::create_directories(t / "sub");
  test::write_text(t / "file", "x");
  fs::create_directory_symlink(t / "sub", t / "link-to-sub");
  std::vector<NamedEntry> entries;
  ASSERT_FALSE(list_entries(t.str(), entries));
  // Folder order is up to the file system, so sorting by name makes the index checks below hold.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "file");
  EXPECT_FALSE(entries[0].is_dir);
  EXPECT_EQ(entries[1].name, "link-to-sub");
  EXPECT_FALSE(entries[1].is_dir);  // never followed
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].is_dir);
  // entries still holds the three names from above, so this also checks that a failed call empties
  // it.
  EXPECT_EQ(list_entries((t / "missing").string(), entries), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(entries.empty());
}

TEST(Dir, PathKindsAndLinksThatNeverReplace) {
  test::TempDir t;
  fs::create_directories(t / "sub");
  test::write_text(t / "file", "x");
  struct Case {
    std::string rel;
    PathKind kind;
  };
  for (const Case& c : std::vector<Case>{{"file", PathKind::File},
                                         {"sub", PathKind::Folder},
                                         {"missing", PathKind::Missing},
                                         {"file/below", PathKind::Missing}}) {
    // No case expects Other, so a call that left kind untouched would fail the test.
    PathKind kind = PathKind::Other;
    EXPECT_FALSE(path_kind((t / c.rel).string(), kind)) << c.rel;
    EXPECT_EQ(kind, c.kind) << c.rel;
  }
  test::write_text(t / "other", "y");
  // The refusal must also leave the target's content alone: it still reads "y" afterwards, while a
  // free name gets the content "x".
  EXPECT_EQ(link_no_replace((t / "file").string(), (t / "other").string()), std::errc::file_exists);
  EXPECT_EQ(test::read_text(t / "other"), "y");
  EXPECT_FALSE(link_no_replace((t / "file").string(), (t / "second").string()));
  EXPECT_EQ(test::read_text(t / "second"), "x");
}

}  // namespace
}  // namespace kr::platform
