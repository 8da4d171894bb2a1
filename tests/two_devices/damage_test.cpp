// Damaged vault objects read the three ways users meet them: one version
// restored, every version restored, and another computer's pull. Whatever
// the damage, what the damaged object does not hold arrives, the damage is
// named by its key, and no file is written with wrong bytes.
#include <chrono>
#include <filesystem>
#include <map>

#include "store/backend/folder_storage.h"
#include "store/repo/scan.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

// Lists the folder directly, not through an open vault. A key is also the file's path below the
// vault folder, which is how the test finds the file to damage. A failed listing is reported and
// gives an empty list.
std::vector<std::string> keys_under(const fs::path& vault, const std::string& prefix) {
  auto keys = store::FolderStorage(vault.string()).list(prefix);
  EXPECT_TRUE(keys) << keys.error().display();
  return keys ? *keys : std::vector<std::string>{};
}

// The keys under prefix that `after` has and `before` had not.
std::vector<std::string> added(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> out;
  for (const std::string& k : after)
    if (std::find(before.begin(), before.end(), k) == before.end()) out.push_back(k);
  return out;
}

// Deleted stands apart: it leaves no object behind that a scan could name.
enum class Damage { FlippedByte, Truncated, Emptied, Deleted };
enum class Object { Journal, Checkpoint, Index, Pack };

// Changes the stored file behind the vault's back. A flipped byte keeps the length and alters one
// bit in the middle; truncation keeps the first half, so 101 bytes become 50.
void damage(const fs::path& file, Damage how) {
  if (how == Damage::Deleted) {
    fs::remove(file);
    return;
  }
  std::string bytes = read_text(file);
  // An empty file has no byte to flip and nothing to cut, so the case would test nothing.
  ASSERT_FALSE(bytes.empty()) << file;
  if (how == Damage::FlippedByte) bytes[bytes.size() / 2] ^= 0x20;
  if (how == Damage::Truncated) bytes.resize(bytes.size() / 2);
  if (how == Damage::Emptied) bytes.clear();
  write_text(file, bytes);
}

// Both the files to commit and the bytes to expect: a file found after a restore or pull must be a
// key here.
const std::map<std::string, std::string> kFiles = {
    {"in-checkpoint.txt", "folded into the checkpoint\n"},
    {"in-segment.txt", "in a segment, a pack and an index segment of its own\n"},
    {"kept.txt", "in objects that stay whole\n"},
};

// Every file below root has the bytes it was written with.
void expect_no_wrong_bytes(const fs::path& root, const std::string& way) {
  // Looks only at files that are there, so a missing one passes; callers check kept.txt on their
  // own. A leftover under any other name fails as a stray.
  for (const auto& [rel, bytes] : contents(root)) {
    auto it = kFiles.find(rel);
    ASSERT_NE(it, kFiles.end()) << way << ": stray file " << rel;
    EXPECT_EQ(bytes, it->second) << way << ": " << rel;
  }
}

// Sixteen cases, each with a new vault and two new computers, so no damage carries over. In each,
// the damaged object belongs to an earlier file, and kept.txt has to come through.
TEST(DamagedVault, WhatTheDamageDoesNotHoldIsRestoredAndReceived) {
  const std::pair<Object, const char*> objects[] = {
      {Object::Journal, "journal"}, {Object::Checkpoint, "checkpoint"}, {Object::Index, "index"}, {Object::Pack, "pack"}};
  const std::pair<Damage, const char*> damages[] = {{Damage::FlippedByte, "flipped byte"},
                                                    {Damage::Truncated, "truncated"},
                                                    {Damage::Emptied, "emptied"},
                                                    {Damage::Deleted, "deleted"}};
  for (const auto& [object, object_name] : objects) {
    for (const auto& [how, how_name] : damages) {
      SCOPED_TRACE(std::string(object_name) + ", " + how_name);
      FolderVault folder;
      const StorageFactory& make = folder.make;
      TwoComputers c(make);
      c.start();
      // Settling after each file gives it a commit of its own, so that damage to one file's
      // objects leaves the others' alone.
      auto commit = [&](const std::string& name) {
        write_text(c.a.root / name, kFiles.at(name));
        c.a.touched(name, engine::WatchKind::Created);
        c.a.settle();
      };

      commit("in-checkpoint.txt");
      int64_t now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // Folds the first file's record into a checkpoint. It has to run before the second commit,
      // or in-segment.txt would be folded in too.
      ASSERT_TRUE(c.vault().compact_journal("dev-a", 1, std::nullopt, now_ms));
      // Listed after the compaction, so that the checkpoint is not taken for a new object and the
      // differences below hold only what the second commit wrote.
      std::vector<std::string> journal = keys_under(folder.vault_dir.path(), "journal/");
      std::vector<std::string> index = keys_under(folder.vault_dir.path(), "index/");
      std::vector<std::string> packs = keys_under(folder.vault_dir.path(), "packs/");
      std::string checkpoint;
      for (const std::string& k : journal)
        if (k.ends_with(".checkpoint")) checkpoint = k;
      ASSERT_FALSE(checkpoint.empty());

      commit("in-segment.txt");
      std::vector<std::string> new_journal = added(journal, keys_under(folder.vault_dir.path(), "journal/"));
      std::vector<std::string> new_index = added(index, keys_under(folder.vault_dir.path(), "index/"));
      std::vector<std::string> new_packs = added(packs, keys_under(folder.vault_dir.path(), "packs/"));
      // Exactly one new object of each kind, so [0] below is surely the one that belongs to
      // in-segment.txt.
      ASSERT_EQ(new_journal.size(), 1u);
      ASSERT_EQ(new_index.size(), 1u);
      ASSERT_EQ(new_packs.size(), 1u);
      // Committed after the new keys were collected, so none of its own objects can be picked for
      // damage.
      commit("kept.txt");

      std::string key = object == Object::Journal      ? new_journal[0]
                        : object == Object::Checkpoint ? checkpoint
                        : object == Object::Index      ? new_index[0]
                                                       : new_packs[0];
      damage(folder.vault_dir / key, how);
      // Whether the scan should name the object. A deleted one leaves no key to name, and damage
      // inside a pack is not among what the scan lists: a truncated journal segment gives true, a
      // truncated pack or a deleted checkpoint false.
      const bool named = how != Damage::Deleted && object != Object::Pack;

      // One version restored, from a fresh scan of the damaged vault.
      auto vault = open_vault(make, false);
      ASSERT_TRUE(vault);
      auto scan = vault->scan_index();
      ASSERT_TRUE(scan) << scan.error().display();
      bool listed = false;
      for (const auto& d : scan->damaged) listed |= d.key == key;
      // Checked both ways: damage left out of the list fails, and so does a key listed where none
      // is expected.
      EXPECT_EQ(listed, named);
      auto current = store::model::current_version_list(scan->versions);
      const store::FileVersion* kept = nullptr;
      // Found by path, since damage to the journal or checkpoint may leave fewer than three
      // versions listed.
      for (const auto& [path, v] : current)
        if (path == "kept.txt") kept = v;
      ASSERT_NE(kept, nullptr);
      fs::path one = c.t / "one";
      store::restore::Reader reader(*vault, *scan, std::vector<const store::FileVersion*>{kept});
      auto wrote = store::restore::write_version(reader, *kept, one.string(), "kept.txt");
      ASSERT_TRUE(wrote) << wrote.error().display();
      EXPECT_EQ(read_text(one / "kept.txt"), kFiles.at("kept.txt"));

      // Every version restored: all that can be, the others listed.
      std::vector<const store::FileVersion*> all;
      for (const auto& [path, v] : current) all.push_back(v);
      fs::path every = c.t / "every";
      std::atomic<bool> stop{false};
      auto summary = store::restore::restore_all(*vault, *scan, all, every.string(), false, {}, stop);
      ASSERT_TRUE(summary) << summary.error().display();
      // No version may drop out silently: with three listed and one whose pack is gone, 2 restored
      // and 1 failed make 3.
      EXPECT_EQ(summary->restored + summary->failed, all.size());
      EXPECT_EQ(read_text(every / "kept.txt"), kFiles.at("kept.txt"));
      // A version that failed must leave nothing behind, neither wrong bytes nor a file under
      // another name.
      expect_no_wrong_bytes(every, "restore_all");

      // The other computer's pull, once what does not open has stayed so
      // for long enough to count as damage (a suspend counts).
      c.b.receive();
      c.b.h.clock.sleep_for(engine::Duration::seconds(6 * 3600));
      c.b.receive();
      EXPECT_EQ(read_text(c.b.root / "kept.txt"), kFiles.at("kept.txt"));
      expect_no_wrong_bytes(c.b.root, "pull");
      // The pull must name the same objects as the scan, by their key in the detail of an error
      // event.
      if (named) {
        bool reported = false;
        for (const auto& e : c.b.h.of_kind("error")) reported |= e.detail.find(key) != std::string::npos;
        EXPECT_TRUE(reported) << key;
      }
    }
  }
}

}  // namespace
}  // namespace kr::test
