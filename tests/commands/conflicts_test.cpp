// Two computers make concurrent edits of binary files; the conflict commands
// of one computer settle them, and both computers end with one file each
// while the losing side lies in the desktop's Trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "engine/lib/location.h"
#include "platform/desktop/desktop.h"
#include "store/backend/folder_storage.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "two_devices/two_devices.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using engine::WatchKind;
using nlohmann::ordered_json;
using testing::args;

std::string binary(char fill, size_t n) {
  std::string s(n, fill);
  s[0] = '\0';  // never taken for text
  return s;
}

// Everything in the Trash: file names, and the original paths its info
// files record.
std::vector<std::string> trash_paths(const fs::path& trash) {
  // Paths stay percent-encoded as the info files hold them, and are sorted because
  // directory_iterator promises no order.
  std::vector<std::string> out;
  if (!fs::exists(trash / "info")) return out;
  for (auto& e : fs::directory_iterator(trash / "info")) {
    std::string info = test::read_text(e.path());
    size_t at = info.find("\nPath=");
    EXPECT_NE(at, std::string::npos) << info;
    // "\nPath=" is six characters long, so the path starts at at + 6 and runs to the next newline.
    // In "[Trash Info]\nPath=/a/x\n" the match is at 12, the path starts at 18 and the newline is
    // at 22, giving a length of 4: "/a/x".
    out.push_back(info.substr(at + 6, info.find('\n', at + 6) - at - 6));
    // stem() drops only the last extension, so the entry for "keep.bin.trashinfo" is looked up as
    // files/keep.bin.
    EXPECT_TRUE(fs::exists(trash / "files" / e.path().stem())) << e.path();
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConflictCommands, EitherSideWinsOnBothComputersAndTheOtherGoesToTheTrash) {
  test::TempDir t;
  // Set before system_trash() is called, so that the Trash lands in data/Trash under the temp
  // directory, where the last checks read it.
  test::EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  test::Computer a, b;
  a.root = t / "a";
  b.root = t / "b";
  a.id = "dev-a";
  b.id = "dev-b";
  for (test::Computer* c : {&a, &b}) {
    fs::create_directories(c->root);
    c->state = engine::state_db_path(c->root.string());
  }
  const fs::path vault_dir = t / "vault";
  fs::create_directories(vault_dir);
  // Each call makes a new storage object over the same directory, which is all the two vaults have
  // in common.
  auto make = [&] { return std::make_unique<store::FolderStorage>(vault_dir.string()); };
  auto va = test::open_vault(make, true), vb = test::open_vault(make, false);
  ASSERT_TRUE(a.h.start(a.root, a.state, va, a.id));
  ASSERT_TRUE(b.h.start(b.root, b.state, vb, b.id));
  // Both computers settle before either receives, so a round carries changes both ways. Whatever a
  // receive leaves to pass on has to wait for the next round, hence several of them.
  auto exchange = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      a.settle();
      b.settle();
      a.receive();
      b.receive();
    }
  };

  // Both computers first share a common version of each file, filled with '0'.
  for (std::string name : {"keep.bin", "drop.bin"}) {
    test::write_text(a.root / name, binary('0', 5000));
    a.touched(name, WatchKind::Created);
  }
  a.settle();
  b.receive();
  // Neither computer receives between these edits, so each one builds on the '0' version without
  // knowing of the other. A receive in between would make the second edit a plain successor and
  // leave no conflict to settle.
  for (std::string name : {"keep.bin", "drop.bin"}) {
    test::write_text(a.root / name, binary('a', 6000));
    a.touched(name);
    test::write_text(b.root / name, binary('b', 7000));
    b.touched(name);
  }
  a.settle();
  b.settle();
  exchange(3);

  testing::App app({a.root.string(), b.root.string()});
  std::shared_ptr<platform::desktop::Trash> trash = platform::desktop::system_trash();
  app.state->trash = trash;
  Answer listed = app("list_conflicts", args({{"folder", a.root.string()}}));
  ASSERT_TRUE(listed) << listed.error();
  ordered_json rows = ordered_json::parse(*listed);
  ASSERT_EQ(rows.size(), 2u) << *listed;
  EXPECT_EQ(rows[0]["original"], "drop.bin");
  EXPECT_EQ(rows[1]["original"], "keep.bin");
  for (auto& row : rows) {
    EXPECT_TRUE(row["originalExists"]);
    // Either computer may have lost, so the test accepts both device names and later compares with
    // bytes read from disk instead of expecting 'a' or 'b'.
    EXPECT_TRUE(row["from"] == "Test-dev-a" || row["from"] == "Test-dev-b") << row;
    EXPECT_TRUE(std::string(row["when"]).ends_with(" UTC")) << row;
  }
  const std::string keep_copy = rows[1]["copy"], drop_copy = rows[0]["copy"];
  // Both sides of keep.bin are read now, because resolving moves the copy over the original and
  // the original into the Trash.
  const std::string kept_bytes = test::read_text(a.root / keep_copy);
  const std::string dropped_original = test::read_text(a.root / "keep.bin");

  EXPECT_EQ(app("resolve_conflict", args({{"folder", a.root.string()}, {"copy", keep_copy}, {"keepCopy", "true"}})),
            Answer("null"));
  // With keepCopy false, drop.bin stays as it is and only the copy leaves the folder.
  EXPECT_EQ(app("resolve_conflict", args({{"folder", a.root.string()}, {"copy", drop_copy}, {"keepCopy", "false"}})),
            Answer("null"));
  // The same request again: the copy is already gone, so the answer is an error naming it.
  EXPECT_EQ(app("resolve_conflict", args({{"folder", a.root.string()}, {"copy", drop_copy}, {"keepCopy", "false"}})),
            Answer(std::unexpected(drop_copy + " is no longer there")));
  // The test reports the changes made by the commands to computer a by hand. drop.bin is not among
  // them, since its content did not change.
  a.touched(keep_copy, WatchKind::Removed);
  a.touched("keep.bin");
  a.touched(drop_copy, WatchKind::Removed);
  exchange(3);

  for (test::Computer* c : {&a, &b}) {
    auto files = test::contents(c->root);
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(test::digests(c->root));
    // Compared inside EXPECT_TRUE so that a failure prints the device id and not thousands of
    // binary bytes.
    EXPECT_TRUE(files["keep.bin"] == kept_bytes) << c->id;
    EXPECT_TRUE(files.count("drop.bin")) << c->id;
  }
  // This computer's old keep.bin and the discarded copy are in the Trash.
  const std::vector<std::string> trashed = trash_paths(t / "data" / "Trash");
  // One entry for each resolved conflict; the refused repeat must add none, nor may computer b
  // when it takes over the result.
  ASSERT_EQ(trashed.size(), 2u);
  std::string names = ::testing::PrintToString(trashed);
  // %20%28 is the encoded " (", so this matches "drop (conflict Test-dev-" and stops before the
  // part that depends on which computer lost.
  EXPECT_NE(names.find("/a/drop%20%28conflict%20Test-dev-"), std::string::npos) << names;
  // The replaced original keeps its own name there, so that putting it back
  // restores keep.bin.
  EXPECT_TRUE(std::find_if(trashed.begin(), trashed.end(), [](const std::string& p) {
                return p.ends_with("/a/keep.bin");
              }) != trashed.end()) << names;
  // Looks for the old keep.bin by its bytes, whatever name it is stored under in files.
  bool old_kept = false;
  for (auto& e : fs::directory_iterator(t / "data" / "Trash" / "files"))
    old_kept |= test::read_text(e.path()) == dropped_original;
  EXPECT_TRUE(old_kept);
  EXPECT_EQ(app("list_conflicts", args({{"folder", a.root.string()}})), Answer("[]"));
  a.h.engine->shutdown();
  b.h.engine->shutdown();
}

}  // namespace
}  // namespace kr::commands
