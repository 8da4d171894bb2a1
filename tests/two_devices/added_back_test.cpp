// A folder removed from sync and added back to the same vault starts over as
// a new folder would: what changed here while it did not sync is never sent
// as synced changes, and what the vault holds comes back. A folder that was
// only stopped keeps its baseline.
#include <gtest/gtest.h>

#include "account/connection.h"
#include "engine/lib/location.h"
#include "store/backend/folder_storage.h"
#include "support/env_guard.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::WatchKind;

TEST(AddedBack, AFolderAddedBackToItsVaultBringsItsFilesBackAndDeletesNothingElsewhere) {
  TempDir t;
  EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  const fs::path vault_dir = t / "vault";
  fs::create_directories(vault_dir);
  const account::VaultTarget target{vault_dir.string(), std::nullopt};
  const account::Seams cheap{{}, store::crypto::KdfCost{64, 1, 1}};
  ASSERT_TRUE(account::create_vault(target, "test passphrase", cheap));
  const auto passphrase = account::Credential::passphrase("test passphrase");

  // A through its saved tie, as the folder runner starts it; B directly.
  const fs::path a_root = t / "a";
  fs::create_directories(a_root);
  auto connect_a = [&] {
    auto id = account::connect(a_root.string(), target, passphrase, std::string("laptop"), cheap);
    ASSERT_TRUE(id) << id.error().text();
  };
  auto start_a = [&](std::unique_ptr<Computer>& a) {
    auto conn = account::load(a_root.string());
    ASSERT_TRUE(conn && *conn);
    a = std::make_unique<Computer>();
    a->root = a_root;
    a->id = (*conn)->device_id;
    a->state = engine::state_db_path(a_root.string());
    auto started = a->h.start(a->root, a->state, (*conn)->vault, a->id);
    ASSERT_TRUE(started) << started.error().text();
  };
  Computer b;
  b.root = t / "b";
  b.state = t / "state-b" / "state.db";
  b.id = "dev-b";
  fs::create_directories(b.root);
  auto b_started = b.h.start(b.root, b.state, open_vault(
      [&] { return std::make_unique<store::FolderStorage>(vault_dir.string()); }, false), b.id);
  ASSERT_TRUE(b_started) << b_started.error().text();

  std::unique_ptr<Computer> a;
  connect_a();
  start_a(a);
  auto exchange = [&] {
    for (int i = 0; i < 2; ++i) {
      a->settle();
      b.settle();
      a->receive();
      b.receive();
    }
  };
  // One file last written here, one by B.
  write_text(a->root / "mine.txt", "written on a");
  a->touched("mine.txt", WatchKind::Created);
  write_text(b.root / "theirs.txt", "written on b");
  b.touched("theirs.txt", WatchKind::Created);
  exchange();
  const std::map<std::string, std::string> both = {{"mine.txt", "written on a"}, {"theirs.txt", "written on b"}};
  ASSERT_EQ(contents(a_root), both);

  // Removed from sync; the folder moved away while it did not sync, and a
  // new, empty one made in its place; added back.
  a->h.engine->shutdown();
  a.reset();
  ASSERT_TRUE(account::disconnect(a_root.string()));
  fs::rename(a_root, a_root.string() + " moved");
  fs::create_directories(a_root);
  connect_a();
  start_a(a);
  exchange();
  EXPECT_EQ(contents(b.root), both);
  EXPECT_EQ(contents(a_root), both);

  // Stopped and started again without a removal, the baseline holds: a file
  // deleted meanwhile is a deletion.
  a->h.engine->shutdown();
  a.reset();
  fs::remove(a_root / "mine.txt");
  start_a(a);
  exchange();
  const std::map<std::string, std::string> theirs = {{"theirs.txt", "written on b"}};
  EXPECT_EQ(contents(b.root), theirs);
  EXPECT_EQ(contents(a_root), theirs);
  for (Computer* c : {a.get(), &b})
    for (const auto& e : c->h.of_kind("error")) ADD_FAILURE() << c->id << ": " << e.detail;
  a->h.engine->shutdown();
  b.h.engine->shutdown();
}

// A folder with no record of its own takes what the vault knows of a file
// whose content is a version replaced there since: the later version or the
// deletion, with no conflict copy. Added back after its removal, or set up
// on a new computer over a copy of an earlier day.
TEST(AddedBack, AFileHoldingAReplacedVersionTakesTheLaterVersionOrDeletion) {
  enum class Joins { AddedBack, NewComputerOverAnOlderCopy };
  for (Joins joins : {Joins::AddedBack, Joins::NewComputerOverAnOlderCopy}) {
    SCOPED_TRACE(joins == Joins::AddedBack ? "added back" : "a new computer over an older copy");
    FolderVault f;
    TwoComputers c(f.make);
    c.start();
    c.new_on_both("old-draft.txt", "a draft");
    c.new_on_both("edit.txt", "first words");
    c.new_on_both("keep.txt", "kept");

    // The folder stops syncing on a (or a copy of it is made), then the
    // person deletes the draft and edits a file on b.
    c.a.h.engine->shutdown();
    c.a.h.engine.reset();
    Computer joiner;
    joiner.id = joins == Joins::AddedBack ? c.a.id : "dev-c";
    joiner.root = joins == Joins::AddedBack ? c.a.root : c.t / "c";
    joiner.state = c.t / "state-joiner" / "state.db";
    if (joins == Joins::NewComputerOverAnOlderCopy) fs::copy(c.a.root, joiner.root, fs::copy_options::recursive);
    fs::remove(c.b.root / "old-draft.txt");
    c.b.touched("old-draft.txt", WatchKind::Removed);
    write_text(c.b.root / "edit.txt", "words edited on b");
    c.b.touched("edit.txt");
    c.b.settle();

    auto started = joiner.h.start(joiner.root, joiner.state, open_vault(f.make, false), joiner.id);
    ASSERT_TRUE(started) << started.error().text();
    for (int i = 0; i < 3; ++i) {
      joiner.settle();
      c.b.settle();
      joiner.receive();
      c.b.receive();
    }
    const std::map<std::string, std::string> now = {{"edit.txt", "words edited on b"}, {"keep.txt", "kept"}};
    EXPECT_EQ(contents(c.b.root), now);
    EXPECT_EQ(contents(joiner.root), now);
    for (Computer* side : {&joiner, &c.b})
      for (const auto& e : side->h.of_kind("error")) ADD_FAILURE() << side->id << ": " << e.detail;
    joiner.h.engine->shutdown();
    c.b.h.engine->shutdown();
  }
}

}  // namespace
}  // namespace kr::test
