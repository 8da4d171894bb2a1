#include "engine/sync/write_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/sync/apply.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace kr::engine::sync {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

store::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

size_t temp_files(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (is_temp_sibling(e.path().filename().string())) ++n;
  return n;
}

int64_t modified_ns(const fs::path& p) { return disk_entry(p.string())->modified_ns; }

// Each version's content is written, with its time, to a temporary file of
// the folder it was handed over for and is placed by the caller in its own
// order; one for another folder, or never taken, leaves nothing behind.
TEST(WriteAhead, ContentsWaitReadyInTheirFoldersAndWhatIsNotTakenGoes) {
  TempDir t;
  const std::string root = t.path().string();
  fs::create_directories(t / "docs");
  const int64_t at = 1'600'000'000'123'456'789;
  int keys[4];
  {
    WriteAhead ahead(root);
    ahead.submit(&keys[0], "docs", bytes("zero"), at);
    ahead.submit(&keys[1], "", bytes("one"), at + 1000);
    ahead.submit(&keys[2], "docs", bytes("two"), at);
    ahead.submit(&keys[3], "docs", bytes("three"), at);

    // Placed in the reverse of the order handed over: each is its own.
    EXPECT_FALSE(ahead.take(&keys[2], "elsewhere"));
    for (int k : {1, 0}) {
      std::string rel = k == 1 ? "one.txt" : "docs/zero.txt";
      auto ready = ahead.take(&keys[k], k == 1 ? "" : "docs");
      ASSERT_TRUE(ready) << k;
      ASSERT_FALSE(ready->tmp.empty()) << k;
      auto placed = place_written(root, rel, ready->tmp, Expect::missing());
      ASSERT_TRUE(placed) << k;
      EXPECT_EQ(placed->kind, WriteOutcome::Kind::Done) << k;
      EXPECT_EQ(placed->written.modified_ns, k == 1 ? at + 1000 : at) << k;
      EXPECT_EQ(modified_ns(t / rel), k == 1 ? at + 1000 : at) << k;
    }
    EXPECT_EQ(read_text(t / "one.txt"), "one");
    EXPECT_EQ(read_text(t / "docs/zero.txt"), "zero");
    EXPECT_FALSE(ahead.take(&keys[0], "docs"));  // taken once
    // A target that changed since the decision is not replaced.
    test::write_text(t / "docs/three.txt", "made here meanwhile");
    auto ready = ahead.take(&keys[3], "docs");
    ASSERT_TRUE(ready && !ready->tmp.empty());
    auto placed = place_written(root, "docs/three.txt", ready->tmp, Expect::missing());
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->kind, WriteOutcome::Kind::Retry);
    EXPECT_EQ(read_text(t / "docs/three.txt"), "made here meanwhile");
  }
  EXPECT_EQ(temp_files(t.path()), 0u);
  EXPECT_FALSE(fs::exists(t / "docs/two.txt"));
}

// A lane makes no folder and a failed write leaves no file: the content
// comes back for the caller to write, and once the folder is made the lanes
// write those that waited for it.
TEST(WriteAhead, MissingFoldersAndFailedWritesHandTheContentBack) {
  TempDir t;
  const std::string root = t.path().string();
  fs::create_directories(t / "big");
  int keys[3];
  {
    WriteAhead ahead(root);
    std::string large(256 << 10, 'x');
    {
      test::FileSizeLimit limit(64 << 10);
      ASSERT_TRUE(limit.ok());
      ahead.submit(&keys[0], "big", bytes(large), 0);
      auto ready = ahead.take(&keys[0], "big");
      ASSERT_TRUE(ready);
      EXPECT_TRUE(ready->tmp.empty());
      EXPECT_EQ(ready->content.size(), large.size());
    }
    EXPECT_EQ(temp_files(t.path()), 0u);

    ahead.submit(&keys[1], "new/deeper", bytes("first"), 0);
    ahead.submit(&keys[2], "new/deeper", bytes("second"), 0);
    auto first = ahead.take(&keys[1], "new/deeper");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->tmp.empty());
    EXPECT_FALSE(fs::exists(t / "new"));
    EXPECT_EQ(write_content(root, "new/deeper/first.txt", first->content, 0, Expect::missing()).kind,
              WriteOutcome::Kind::Done);
    ahead.folders_made();
    // Written now, unless its lane was still finding the folder missing.
    auto second = ahead.take(&keys[2], "new/deeper");
    ASSERT_TRUE(second);
    if (second->tmp.empty()) {
      EXPECT_EQ(second->content, bytes("second"));
    } else {
      EXPECT_EQ(read_text(t / "new/deeper" / second->tmp), "second");
    }
    EXPECT_EQ(temp_files(t.path()), second->tmp.empty() ? 0u : 1u);  // a taken one is the caller's
  }
  EXPECT_EQ(read_text(t / "new/deeper/first.txt"), "first");
}

// A temporary file never taken is removed from the folder it was made in,
// even when that folder was renamed after the lane wrote it.
TEST(WriteAhead, WhatIsNotTakenGoesFromAFolderRenamedMeanwhile) {
  TempDir t;
  const std::string root = t.path().string();
  fs::create_directories(t / "docs");
  int key;
  {
    WriteAhead ahead(root);
    ahead.submit(&key, "docs", bytes("written ahead"), 0);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         temp_files(t / "docs") == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(temp_files(t / "docs"), 1u);
    fs::rename(t / "docs", t / "docs.moved");
  }
  EXPECT_EQ(temp_files(t.path()), 0u);
}

// A content is checked against its version's hash on its lane: one that
// does not match is never written, and the pass is left to read it itself.
TEST(WriteAhead, ContentThatDoesNotMatchItsHashIsDropped) {
  TempDir t;
  const std::string root = t.path().string();
  int good, bad;
  {
    WriteAhead ahead(root);
    ahead.submit(&good, "", bytes("the version"), 0, blake3::hash(bytes("the version")));
    ahead.submit(&bad, "", bytes("damaged"), 0, blake3::hash(bytes("the version")));
    EXPECT_FALSE(ahead.take(&bad, ""));
    auto ready = ahead.take(&good, "");
    ASSERT_TRUE(ready && !ready->tmp.empty());
    EXPECT_EQ(read_text(t / ready->tmp), "the version");
    EXPECT_EQ(ahead.held_bytes(), 0u);
    fs::remove(t / ready->tmp);
  }
  EXPECT_EQ(temp_files(t.path()), 0u);
}

// A pass places through the folder it opened for its first placement there:
// that folder swapped for a link since leads the later ones nowhere else, and
// once the pass lets go the link is refused.
TEST(WriteAhead, PlacementsOfAPassGoToTheFolderItOpened) {
  TempDir t;
  const std::string root = t.path().string();
  fs::create_directories(t / "docs");
  fs::create_directories(t / "outside");
  int keys[3];
  WriteAhead ahead(root);
  for (int& k : keys) ahead.submit(&k, "docs", bytes("content " + std::to_string(&k - keys)), 0);
  std::vector<std::string> tmps;
  for (int& k : keys) {
    auto ready = ahead.take(&k, "docs");
    ASSERT_TRUE(ready && !ready->tmp.empty());
    tmps.push_back(ready->tmp);
  }
  FolderNames names;
  auto first = place_written(root, "docs/a.txt", tmps[0], Expect::missing(), &names);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, WriteOutcome::Kind::Done);

  fs::rename(t / "docs", t / "docs.moved");
  fs::create_directory_symlink(t / "outside", t / "docs");
  auto second = place_written(root, "docs/b.txt", tmps[1], Expect::missing(), &names);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, WriteOutcome::Kind::Done);
  EXPECT_EQ(read_text(t / "docs.moved/b.txt"), "content 1");
  names.clear();
  EXPECT_FALSE(place_written(root, "docs/c.txt", tmps[2], Expect::missing(), &names));
  EXPECT_TRUE(fs::is_empty(t / "outside"));
}

}  // namespace
}  // namespace kr::engine::sync
