/*
 * Runs the folder writes on real temporary folders and checks both the outcome they report and
 * what the disk holds afterwards. The usual path is to record a target with disk_entry, turn that
 * into an Expect, change the disk in between, and then see whether the write goes through or gives
 * way with Retry. Links that point to a sibling folder show whether anything escapes the root,
 * since that folder must stay empty. Where a version is written, its content comes from a local
 * candidate file, because the vault behind the reader is empty.
 */
#include "engine/sync/apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/blake3.h"
#include "common/hex.h"
#include "engine/sync/inbox.h"
#include "store/restore/chunk_index.h"
#include "store/repo/vault.h"
#include "support/temp_dir.h"

namespace kr::engine::sync {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;
using Kind = WriteOutcome::Kind;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Looks at any depth but, as the iterator does by default, not through folder links. It goes by
// the prefix alone, so it also counts names that is_temp_sibling would turn down.
size_t temp_files(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".~kr-")) ++n;
  return n;
}

TEST(ApplyTest, NothingIsWrittenThroughALinkAmongTheParents) {
  TempDir t;
  fs::create_directories(t / "root");
  fs::create_directories(t / "outside");
  fs::create_directory_symlink(t / "outside", t / "root/sub");
  std::string root = (t / "root").string();

  EXPECT_TRUE(leads_through_link(root, "sub/x.txt"));
  // Folders that do not exist yet are no obstacle, as a write makes them on the way. Only
  // something present that is not a real folder counts, which is why the plain file below gives
  // true.
  EXPECT_FALSE(leads_through_link(root, "new/deeper/x.txt"));
  write_text(t / "root/file", "f");
  EXPECT_TRUE(leads_through_link(root, "file/x.txt"));

  EXPECT_EQ(write_bytes(root, "sub/x.txt", bytes("evil"), Expect::anything()).kind, Kind::Failed);
  // The kinds differ by operation: a write through the link is Failed, while a delete or a move is
  // Retry. The move must also leave its source where it was.
  EXPECT_EQ(delete_file(root, "sub/x.txt", Expect::anything()).kind, Kind::Retry);
  write_text(t / "root/mine.txt", "m");
  EXPECT_EQ(move_aside(root, "mine.txt", "sub/copy.txt").kind, Kind::Retry);
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  EXPECT_TRUE(fs::exists(t / "root/mine.txt"));

  // A pass remembers a folder found free of links; one put there since is
  // still refused by the write, and seen again once the pass lets go.
  fs::create_directories(t / "root/real");
  FolderNames names;
  EXPECT_FALSE(leads_through_link(root, "real/x.txt", &names));
  fs::rename(t / "root/real", t / "real.moved");
  fs::create_directory_symlink(t / "outside", t / "root/real");
  // Still false although the link is there now: the answer comes from `names`. The write below
  // gets no `names` and opens the folders itself, so it meets the link.
  EXPECT_FALSE(leads_through_link(root, "real/x.txt", &names));
  EXPECT_EQ(write_content(root, "real/x.txt", bytes("evil"), 0, Expect::missing()).kind, Kind::Failed);
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  names.clear();
  EXPECT_TRUE(leads_through_link(root, "real/x.txt", &names));
}

// Runs `swap` once, as the first file is opened for reading.
class SwapOnOpen : public platform::SystemLeaseFs {
 public:
  std::function<void()> swap;
  std::expected<Handle, std::error_code> open(const std::string& path) override {
    // The exchange empties `swap` before the call runs, so later opens go straight to the real one
    // and the folder is not renamed twice.
    if (swap) std::exchange(swap, nullptr)();
    return SystemLeaseFs::open(path);
  }
};

// A folder on the way swapped for a link after it was checked leads the
// write nowhere: the file lands in the folder that was checked.
TEST(ApplyTest, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  TempDir t;
  fs::create_directories(t / "root/sub");
  fs::create_directories(t / "outside");
  write_text(t / "root/src.txt", "same bytes");
  auto src = *disk_entry((t / "root/src.txt").string());
  store::FileVersion v;
  v.path = "sub/x.txt";
  v.size = static_cast<uint64_t>(src.size);
  // The hash must be that of src.txt's bytes, or the candidate would be passed over and the
  // content looked for in the empty vault.
  v.hash = to_hex(blake3::hash(blake3::bytes(std::string_view("same bytes"))));
  SwapOnOpen files;
  // Fires when src.txt is opened for copying. By then the write must already hold the real sub
  // folder open, otherwise it would follow the new link or refuse it.
  files.swap = [&] {
    fs::rename(t / "root/sub", t / "root/sub.moved");
    fs::create_directory_symlink(t / "outside", t / "root/sub");
  };
  store::Vault vault;
  store::restore::IndexedScan nothing;
  store::restore::Reader reader(vault, nothing, std::vector<const store::FileVersion*>{});
  std::vector<state::LiveFile> candidates{{"src.txt", src.size, src.modified_ns}};
  WriteOutcome w = write_version((t / "root").string(), "sub/x.txt", v, Expect::missing(), candidates, files, reader);
  EXPECT_EQ(w.kind, Kind::Done) << w.text;
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  // An open folder stays the same folder when it is renamed, so the file turns up under the new
  // name sub.moved.
  EXPECT_EQ(read_text(t / "root/sub.moved/x.txt"), "same bytes");
  EXPECT_EQ(temp_files(t / "root"), 0u);
}

// What a finished write reports is the written content's size and time, not
// what the path holds by the time the caller looks: an edit made there right
// after the rename must not be taken for the applied version.
TEST(ApplyTest, AWriteReportsWhatItWroteNotWhatThePathHoldsLater) {
  TempDir t;
  std::string root = t.path().string();
  write_text(t / "src.txt", "incoming bytes");
  auto src = *disk_entry((t / "src.txt").string());
  store::FileVersion v;
  v.path = "x.txt";
  v.size = static_cast<uint64_t>(src.size);
  // A fixed time in the past with a nanosecond part, so it cannot be confused with the time
  // src.txt was just given.
  v.modified_ns = 1'600'000'000'123'456'789;
  v.hash = to_hex(blake3::hash(blake3::bytes(std::string_view("incoming bytes"))));
  platform::SystemLeaseFs files;
  store::Vault vault;
  store::restore::IndexedScan nothing;
  store::restore::Reader reader(vault, nothing, std::vector<const store::FileVersion*>{});
  std::vector<state::LiveFile> candidates{{"src.txt", src.size, src.modified_ns}};
  WriteOutcome w = write_version(root, "x.txt", v, Expect::missing(), candidates, files, reader);
  ASSERT_EQ(w.kind, Kind::Done) << w.text;
  write_text(t / "x.txt", "the user's edit, longer than what came in");
  EXPECT_EQ(w.written.kind, DiskEntry::Kind::File);
  // 14 bytes came in and the edit above left 41 at the path, so a size taken from the path after
  // the write would show here.
  EXPECT_EQ(w.written.size, src.size);
  EXPECT_EQ(w.written.modified_ns, v.modified_ns);
  auto now = *disk_entry((t / "x.txt").string());
  EXPECT_NE(now.size, w.written.size);

  WriteOutcome b = write_bytes(root, "x.txt", bytes("merged"), Expect::of(now));
  ASSERT_EQ(b.kind, Kind::Done) << b.text;
  EXPECT_EQ(b.written.size, 6);
  // write_bytes is given no time to set, so the reported one is compared with the disk. That works
  // here because nothing touches the file in between.
  EXPECT_EQ(b.written.modified_ns, disk_entry((t / "x.txt").string())->modified_ns);
}

TEST(ApplyTest, TheTargetIsLookedAtAgainRightBeforeItIsReplaced) {
  TempDir t;
  std::string root = t.path().string();
  write_text(t / "a.txt", "old");
  auto seen = *disk_entry((t / "a.txt").string());
  ASSERT_EQ(seen.kind, DiskEntry::Kind::File);

  // Unchanged since the decision: replaced.
  EXPECT_EQ(write_bytes(root, "a.txt", bytes("merged"), Expect::of(seen)).kind, Kind::Done);
  EXPECT_EQ(read_text(t / "a.txt"), "merged");

  // Edited since the decision: kept, and the temporary file is gone.
  WriteOutcome w = write_bytes(root, "a.txt", bytes("stale"), Expect::of(seen));
  // `seen` describes the 3 bytes of "old" while the target now holds the 6 of "merged", so the
  // size alone gives the change away, even where both writes got the same time.
  EXPECT_EQ(w.kind, Kind::Retry);
  EXPECT_EQ(w.text, reason::kChanging);
  EXPECT_EQ(read_text(t / "a.txt"), "merged");

  // Expected absent, but a file or a folder appeared: never replaced.
  write_text(t / "b.txt", "local");
  // The folder is not empty, so the check further down also shows that its content survived.
  fs::create_directories(t / "c.txt/inside");
  for (const char* name : {"b.txt", "c.txt"}) {
    WriteOutcome absent = write_bytes(root, name, bytes("incoming"), Expect::missing());
    EXPECT_EQ(absent.kind, Kind::Retry) << name;
    EXPECT_EQ(absent.text, reason::kChanging) << name;
  }
  EXPECT_EQ(read_text(t / "b.txt"), "local");
  EXPECT_TRUE(fs::is_directory(t / "c.txt/inside"));
  // `seen` was taken from a.txt with 3 bytes and b.txt has 5, so this stands for a file that
  // changed after the delete was decided.
  EXPECT_EQ(delete_file(root, "b.txt", Expect::of(seen)).kind, Kind::Retry);
  EXPECT_EQ(read_text(t / "b.txt"), "local");
  EXPECT_EQ(temp_files(t.path()), 0u);
}

TEST(ApplyTest, DeletionRemovesEmptiedFoldersAndMoveAsideNeverReplaces) {
  TempDir t;
  std::string root = t.path().string();
  write_text(t / "a/b/c/x.txt", "x");
  write_text(t / "a/keep.txt", "k");
  auto seen = *disk_entry((t / "a/b/c/x.txt").string());
  EXPECT_EQ(delete_file(root, "a/b/c/x.txt", Expect::of(seen)).kind, Kind::Done);
  // c and then b became empty and went with the file, while a stays because keep.txt is in it.
  EXPECT_FALSE(fs::exists(t / "a/b"));
  EXPECT_TRUE(fs::exists(t / "a/keep.txt"));
  // Neither the file nor its folder exists, and that counts as already deleted.
  EXPECT_EQ(delete_file(root, "gone/y.txt", Expect::missing()).kind, Kind::Done);
  EXPECT_TRUE(fs::exists(t.path()));

  write_text(t / "f.txt", "mine");
  write_text(t / "copy.txt", "earlier copy");
  EXPECT_EQ(move_aside(root, "f.txt", "copy.txt").kind, Kind::Retry);
  EXPECT_EQ(read_text(t / "copy.txt"), "earlier copy");
  // The folder d does not exist beforehand, so the move makes it.
  EXPECT_EQ(move_aside(root, "f.txt", "d/copy.txt").kind, Kind::Done);
  EXPECT_EQ(read_text(t / "d/copy.txt"), "mine");
}

}  // namespace
}  // namespace kr::engine::sync
