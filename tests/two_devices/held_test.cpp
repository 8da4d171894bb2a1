// A deletion held while the rest of its burst settles (a folder renamed, or
// a file deleted beside a new one) never goes out over a version of the path
// that arrived meanwhile: the other computer's edit stays on both.
#include <filesystem>

#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

TEST(HeldDeletion, AnEditArrivingWhileADeletionIsHeldStaysOnBoth) {
  struct Case {
    const char* name;
    bool rename;   // else a deletion beside a new file
    bool restart;  // a's engine stopped and started again while the deletion is held
  };
  const Case cases[] = {
      {"a folder renamed", true, false},
      {"a file deleted beside a new one", false, false},
      {"a folder renamed, then a restart", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FolderVault f;
    TwoComputers c(f.make);
    c.start();
    c.new_on_both("d/f.txt", "first words\n");
    if (HasFatalFailure()) return;

    if (k.rename) {
      fs::rename(c.a.root / "d", c.a.root / "e");
      c.a.touched("d", engine::WatchKind::Removed);
      c.a.touched("e", engine::WatchKind::Created);
    } else {
      fs::remove(c.a.root / "d/f.txt");
      c.a.touched("d/f.txt", engine::WatchKind::Removed);
      write_text(c.a.root / "new.txt", "saved in the same second\n");
      c.a.touched("new.txt", engine::WatchKind::Created);
    }
    // Past the quiet time, within the new files' wait: the deletion is held.
    c.a.h.run_for(engine::Duration::seconds(5));
    ASSERT_TRUE(c.a.h.of_kind("deleted").empty());
    if (k.restart) {
      c.a.h.engine.reset();
      ASSERT_TRUE(c.a.h.start(c.a.root, c.a.state, c.vault_shared(), c.a.id));
      c.a.h.run_for(engine::Duration::seconds(5));
    }

    write_text(c.b.root / "d/f.txt", "b's edit of f\n");
    c.b.touched("d/f.txt");
    c.b.settle();
    c.a.h.run_for(engine::Duration::seconds(15));  // the pull and the inbox, still within the wait
    EXPECT_EQ(read_text(c.a.root / "d/f.txt"), "b's edit of f\n");

    c.exchange();
    EXPECT_EQ(read_text(c.a.root / "d/f.txt"), "b's edit of f\n");
    EXPECT_EQ(read_text(c.b.root / "d/f.txt"), "b's edit of f\n");
    auto row = c.a.h.engine->db().file_row("d/f.txt");
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->deleted);
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  }
}

}  // namespace
}  // namespace kr::test
