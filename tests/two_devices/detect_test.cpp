// What a computer's own folder goes through before it is captured: a drive
// mounted over a synced folder, a folder renamed, a name's letter case
// changed. The other computer never loses a file over it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "scan/entry.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

using Folder = FolderVault;

// A tmpfs mounted at a folder for the test's length.
struct Mount {
  fs::path at;
  bool ok = false;
  explicit Mount(fs::path p) : at(std::move(p)) { ok = ::mount("kestrune-test", at.c_str(), "tmpfs", 0, "size=1m") == 0; }
  ~Mount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(LocalDetection, ADriveMountedOverASyncedFolderCostsNoFile) {
  Folder f;
  TwoComputers c(f.make);
  c.start();
  c.new_on_both("m/p1.txt", "under the mount\n");
  if (HasFatalFailure()) return;

  {
    Mount drive(c.a.root / "m");
    if (!drive.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    write_text(c.a.root / "m/on-the-drive.txt", "the drive's own file\n");
    // The next rescan, and a removal reported for the hidden file.
    c.a.h.deliver({engine::WatchKind::Overflow, c.a.root.string(), {}});
    c.a.touched("m/p1.txt", engine::WatchKind::Removed);
    c.a.settle();
    c.b.receive();
    EXPECT_FALSE(c.a.h.has("deleted", "m/p1.txt"));
    EXPECT_TRUE(c.a.h.has("skipped", "m"));
    EXPECT_EQ(read_text(c.b.root / "m/p1.txt"), "under the mount\n");
    EXPECT_FALSE(fs::exists(c.b.root / "m/on-the-drive.txt"));
  }
  // Unmounted: the file is there again as it was, and nothing moves.
  c.a.h.deliver({engine::WatchKind::Overflow, c.a.root.string(), {}});
  c.exchange(1);
  EXPECT_EQ(read_text(c.a.root / "m/p1.txt"), "under the mount\n");
  EXPECT_EQ(read_text(c.b.root / "m/p1.txt"), "under the mount\n");
  EXPECT_FALSE(c.a.h.has("deleted", "m/p1.txt"));
}

// A tree renamed and names whose letter case changed: while the renames
// travel, the other computer holds every file under its old name or its new
// one, never neither, and ends with the new names only.
TEST(LocalDetection, RenamesNeverLeaveTheOtherComputerWithoutTheFile) {
  struct Rename {
    std::string from, to;      // what the user renamed
    std::string file_from, file_to;  // a file inside it (or itself)
  };
  const Rename renames[] = {
      {"d", "e", "d/one.txt", "e/one.txt"},
      {"Note.txt", "note.txt", "Note.txt", "note.txt"},
      {"Dir", "dir", "Dir/x.txt", "dir/x.txt"},
  };
  Folder f;
  TwoComputers c(f.make);
  c.start();
  for (const Rename& r : renames) {
    write_text(c.a.root / r.file_from, "content of " + r.file_from + "\n");
    c.a.touched(r.file_from, engine::WatchKind::Created);
  }
  c.a.settle();
  c.b.receive();
  for (const Rename& r : renames) ASSERT_TRUE(fs::exists(c.b.root / r.file_from)) << r.file_from;

  for (const Rename& r : renames) {
    fs::rename(c.a.root / r.from, c.a.root / r.to);
    c.a.touched(r.from, engine::WatchKind::Removed);
    c.a.touched(r.to, engine::WatchKind::Created);
  }
  // A's passes second by second, B receiving what has gone up every few.
  for (int s = 1; s <= 75; ++s) {
    c.a.h.run_for(engine::Duration::seconds(1));
    if (s % 3) continue;
    c.a.h.engine->upload_tick();
    c.b.receive();
    for (const Rename& r : renames) {
      std::string text = "content of " + r.file_from + "\n";
      bool has_one = read_text(c.b.root / r.file_from) == text || read_text(c.b.root / r.file_to) == text;
      EXPECT_TRUE(has_one) << r.file_from << " after " << s << " s";
    }
  }
  // A folder keeps the spelling it has on the other computer; the names
  // agree without regard to letter case.
  c.exchange(2);
  auto folded = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, digest] : digests(root)) {
      std::string name = rel;
      for (char& ch : name) ch = scan::ascii_lower(ch);
      out[name] = digest;
    }
    return out;
  };
  EXPECT_EQ(folded(c.a.root), folded(c.b.root));
  EXPECT_EQ(digests(c.b.root).size(), std::size(renames));
  EXPECT_FALSE(fs::exists(c.b.root / "d"));
}

}  // namespace
}  // namespace kr::test
