// A folder's root that is not there, or not the folder synced before, is
// never read as every file deleted: the other computer keeps its files, and
// the folder syncs again once its root is back.
#include <filesystem>
#include <string>

#include "engine/lib/root_identity.h"
#include "scan/root_marker.h"
#include "engine/sync/inbox.h"
#include "store/backend/folder_storage.h"
#include "store/writer/writer.h"
#include "support/git_home.h"
#include "support/mount.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::root_refusal::kDriveMissing;

// a.txt and d/b.txt synced from a to b.
void sync_two_files(TwoComputers& c) {
  c.start();
  write_text(c.a.root / "a.txt", "a as first written");
  write_text(c.a.root / "d/b.txt", "b");
  c.a.touched("a.txt", engine::WatchKind::Created);
  c.a.touched("d/b.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  ASSERT_EQ(read_text(c.b.root / "a.txt"), "a as first written");
  ASSERT_EQ(read_text(c.b.root / "d/b.txt"), "b");
}

// A's engine stops as its runner stops it; its next start comes later.
void stop_a(TwoComputers& c) {
  c.a.h.engine->shutdown();
  c.a.h.engine.reset();
}

engine::EngineResult<void> start_a(TwoComputers& c, const FolderVault& f) {
  return c.a.h.start(c.a.root, c.a.state, open_vault(f.make, false), c.a.id);
}

// The folder is a drive (a real tmpfs, seen at a's root through a bind
// mount); a starts while it is not mounted, on the empty mount point.
TEST(FolderRoot, ADriveAbsentAtAStartDeletesNothingAndTheFolderSyncsOnceItIsBack) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount drive, folder;
  const fs::path disk = c.t / "disk";
  fs::create_directories(disk);
  if (std::string why = drive.tmpfs(disk); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(folder.bind(disk, c.a.root), "");
  sync_two_files(c);

  stop_a(c);
  ASSERT_TRUE(folder.unmount());
  auto absent = start_a(c, f);
  if (absent) c.a.settle();  // an engine that took the empty folder uploads what it found
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "a.txt"), "a as first written");
  EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), kDriveMissing);
  EXPECT_TRUE(fs::is_empty(c.a.root)) << "nothing is written to the empty mount point";

  ASSERT_EQ(folder.bind(disk, c.a.root), "");
  write_text(c.a.root / "a.txt", "a as edited while the drive was away");
  auto back = start_a(c, f);
  ASSERT_TRUE(back) << back.error().text();
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "a.txt"), "a as edited while the drive was away");
  EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");

  // Each computer's marker is its own and never syncs.
  const std::string marker(scan::kRootMarker);
  EXPECT_NE(read_text(c.a.root / marker), read_text(c.b.root / marker));
  for (Computer* side : {&c.a, &c.b}) EXPECT_EQ(*side->h.engine->db().file_row(marker), std::nullopt);
}

// A change is due (an edit, or the old names of a rename burst) when the
// root is renamed away, another folder takes its name or its drive is
// unmounted: the engine stops and captures no deletion; once the folder is
// back it syncs the edit.
TEST(FolderRoot, TheRootVanishingWithAPathDueDeletesNothing) {
  enum class Goes { Renamed, Replaced, Unmounted };
  struct Case {
    const char* what;
    Goes goes;
    bool edit;  // else removals reported once the root went
    std::string_view stops;
  };
  const Case cases[] = {
      {"renamed away with an edit due", Goes::Renamed, true, engine::root_refusal::kGone},
      {"replaced by an empty folder with removals queued", Goes::Replaced, false, engine::root_refusal::kReplaced},
      {"its drive unmounted with an edit due", Goes::Unmounted, true, kDriveMissing},
  };
  std::string skipped;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FolderVault f;
    TwoComputers c(f.make);
    ScopedMount drive, folder;
    const fs::path disk = c.t / "disk", away = c.t / "away";
    if (k.goes == Goes::Unmounted) {
      fs::create_directories(disk);
      if (std::string why = drive.tmpfs(disk); !why.empty()) {
        skipped = why;  // the other cases still run
        continue;
      }
      ASSERT_EQ(folder.bind(disk, c.a.root), "");
    }
    sync_two_files(c);

    if (k.edit) {
      write_text(c.a.root / "a.txt", "a as edited");
      c.a.touched("a.txt");
    }
    if (k.goes == Goes::Unmounted) {
      ASSERT_TRUE(folder.unmount());
    } else {
      fs::rename(c.a.root, away);
      if (k.goes == Goes::Replaced) fs::create_directory(c.a.root);
    }
    if (!k.edit)
      for (const char* rel : {"a.txt", "d/b.txt", "d"}) c.a.touched(rel, engine::WatchKind::Removed);
    c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "a.txt"), "a as first written");
    EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");
    EXPECT_EQ(c.a.h.engine->stop_reason(), std::string(k.stops));
    EXPECT_TRUE(c.a.h.of_kind("deleted").empty());

    stop_a(c);
    if (k.goes == Goes::Unmounted) {
      ASSERT_EQ(folder.bind(disk, c.a.root), "");
    } else {
      if (k.goes == Goes::Replaced) fs::remove(c.a.root);
      fs::rename(away, c.a.root);
    }
    auto back = start_a(c, f);
    ASSERT_TRUE(back) << back.error().text();
    c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "a.txt"), k.edit ? "a as edited" : "a as first written");
    EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");
  }
  if (!skipped.empty()) GTEST_SKIP() << "the unmounted drive's case: " << skipped;
}

// A file system made again at boot (a tmpfs numbers its folders from the
// start at each mount, and comes back with the same device number), or an
// encrypted folder still locked, shows the recorded folder without its
// marker or its files: nothing of it reads as deleted.
TEST(FolderRoot, AFileSystemMadeAgainInTheSamePlaceDeletesNothing) {
  FolderVault f;
  TwoComputers c(f.make);
  ScopedMount drive;
  if (std::string why = drive.tmpfs(c.a.root); !why.empty()) GTEST_SKIP() << why;
  platform::FolderIdentity was, now;
  ASSERT_FALSE(platform::folder_identity(c.a.root.string(), was));
  sync_two_files(c);

  stop_a(c);
  ASSERT_TRUE(drive.unmount());
  // A mount made meanwhile beside this test can take the device number the
  // first tmpfs had: mount again until the folder comes back as it was.
  for (int tries = 0;; ++tries) {
    ASSERT_EQ(drive.tmpfs(c.a.root), "");
    ASSERT_FALSE(platform::folder_identity(c.a.root.string(), now));
    if (now.same_folder(was) || tries == 20) break;
    ASSERT_TRUE(drive.unmount());
  }
  auto again = start_a(c, f);
  if (again) c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "a.txt"), "a as first written");
  EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");
  ASSERT_FALSE(again);
  if (!now.same_folder(was)) GTEST_SKIP() << "the new tmpfs came with another device number: the case is not the one shown";
  EXPECT_EQ(again.error().text(), engine::root_refusal::kNotUnlocked);
}

// A copy of the folder from an earlier day in its place (a backup put back
// at the same mount point, a fresh clone of the repository the root is)
// never syncs over the newer files: the other computer keeps them.
TEST(FolderRoot, AnOlderCopyOrAFreshCloneInTheFoldersPlaceChangesNothingElsewhere) {
  enum class Copy { Backup, Clone };
  for (Copy copy : {Copy::Backup, Copy::Clone}) {
    SCOPED_TRACE(copy == Copy::Backup ? "an older backup" : "a fresh clone");
    FolderVault f;
    TwoComputers c(f.make);
    TempDir home;
    const fs::path remote = c.t / "remote.git", backup = c.t / "backup";
    if (copy == Copy::Clone) {
      isolate_git(home);
      ASSERT_TRUE(run_git(c.a.root.string(), {"init", "-q"}).ok);
    }
    sync_two_files(c);
    stop_a(c);
    if (copy == Copy::Clone) {
      // Everything committed, as a person does with `git add -A`.
      auto added = run_git(c.a.root.string(), {"add", "-A"});
      ASSERT_TRUE(added.ok) << added.err;
      ASSERT_TRUE(run_git(c.a.root.string(), {"commit", "-qm", "files"}).ok);
      ASSERT_TRUE(run_git(c.t.str(), {"clone", "-q", "--bare", c.a.root.string(), remote.string()}).ok);
    } else {
      fs::copy(c.a.root, backup, fs::copy_options::recursive);
    }
    ASSERT_TRUE(start_a(c, f));
    // Newer work on b reaches a.
    write_text(c.b.root / "a.txt", "a as edited on b");
    write_text(c.b.root / "new.txt", "made on b after the copy");
    c.b.touched("a.txt");
    c.b.touched("new.txt", engine::WatchKind::Created);
    c.b.settle();
    c.a.receive();
    ASSERT_EQ(read_text(c.a.root / "new.txt"), "made on b after the copy");
    stop_a(c);

    if (copy == Copy::Clone) {
      fs::remove_all(c.a.root);
      auto cloned = run_git(c.t.str(), {"clone", "-q", remote.string(), c.a.root.string()});
      ASSERT_TRUE(cloned.ok) << cloned.err;
    } else {
      fs::remove_all(c.a.root);
      fs::rename(backup, c.a.root);
    }
    auto back = start_a(c, f);
    if (back) c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "a.txt"), "a as edited on b");
    EXPECT_EQ(read_text(c.b.root / "new.txt"), "made on b after the copy");
    EXPECT_EQ(read_text(c.b.root / "d/b.txt"), "b");
    EXPECT_FALSE(back);
    if (copy == Copy::Backup && !back) {
      EXPECT_EQ(back.error().text(), engine::root_refusal::kOlderCopy);
    }
    if (back) stop_a(c);
  }
}

// Each computer's marker is its own: a computer that writes straight into
// the vault (an older one, another system) can send a version of that name,
// in any letter case, or its deletion; neither ever touches the marker here.
TEST(FolderRoot, AnIncomingVersionOrDeletionOfTheMarkerNeverTouchesIt) {
  FolderVault f;
  TwoComputers c(f.make);
  c.start();
  const std::string marker(scan::kRootMarker);
  const std::string mine = read_text(c.b.root / marker);
  auto third = open_vault(f.make, false);
  ASSERT_TRUE(third && third->register_device("dev-third", "Third"));
  auto writer = store::Writer::create(third, "dev-third", {});
  ASSERT_TRUE(writer) << writer.error().display();
  const std::string names[] = {marker, ".Kestrune-Root-Id"};
  for (const std::string& name : names) {
    const std::string bytes = "another computer's marker\n";
    store::CapturedFile v;
    v.path = name;
    v.size = bytes.size();
    v.modified_ns = 1700000000000000000;
    v.hash = blake3::hash(blake3::bytes(bytes));
    v.vv = store::VersionVector({{"dev-third", 1}});
    v.at_ms = 1000;
    ASSERT_TRUE((*writer)->add_file(
        v, store::FileContent::buffer({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})));
  }
  ASSERT_TRUE((*writer)->commit());
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / marker), mine);
  (*writer)->record_deletion(marker, store::VersionVector({{"dev-third", 2}}), 2000);
  ASSERT_TRUE((*writer)->commit());
  ASSERT_TRUE((*writer)->finish(std::chrono::seconds(30)));
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / marker), mine);
  EXPECT_FALSE(fs::exists(c.b.root / names[1]));
  EXPECT_EQ(*c.b.h.engine->db().file_row(marker), std::nullopt);
  size_t skipped = 0;
  for (const auto& e : c.b.h.of_kind("skipped")) skipped += e.detail == engine::sync::reason::kOwnData;
  EXPECT_GE(skipped, 2u);
}

}  // namespace
}  // namespace kr::test
