// A folder's root is known by the folder itself and by its marker, not by
// its path: what an open takes as the root, records, and refuses.
#include "engine/lib/root_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/lib/engine_impl.h"
#include "engine/state/keys.h"
#include "engine/sync/apply.h"
#include "scan/root_marker.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each case gets a fresh temporary directory. The state lies beside the root, not in it, so a root
// that is renamed or copied leaves the state as it was. t must stay the first member, because the
// paths below are built from it.
struct Folder {
  TempDir t;
  fs::path root = t / "root";
  fs::path state = t / "state" / "state.db";
  fs::path marker = root / std::string(scan::kRootMarker);
  Folder() {
    fs::create_directories(root);
    test::write_text(root / "a.txt", "a");
  }
  EngineResult<std::unique_ptr<EngineImpl>> open() const {
    EngineOptions o;
    o.root = root.string();
    o.state_path = state.string();
    return EngineImpl::open(std::move(o), nullptr);
  }
  // A state as an earlier build left it: a.txt tracked, no root recorded.
  void track_a() const {
    // Written straight into the state with no engine involved, so neither a root record nor a
    // marker comes with the row. A failed ASSERT here leaves only this helper, and the test goes
    // on.
    auto db = state::open(state);
    ASSERT_TRUE(db);
    auto e = sync::disk_entry((root / "a.txt").string());
    ASSERT_TRUE(e && e->kind == sync::DiskEntry::Kind::File);
    ASSERT_TRUE(db->record_capture("a.txt", e->size, e->modified_ns, state::Hash{1},
                                   {store::VersionVector({{"d", 1}}), "d", 1, {}}));
  }
  std::string recorded() const {
    auto db = state::open(state);
    auto v = db ? db->meta_get(state::meta::root_identity) : std::nullopt;
    // An unopened state, a failed read and a missing value all come back as the empty string.
    return v && *v ? **v : std::string();
  }
  // The token the marker holds, on its last line.
  std::string token() const {
    std::string text = test::read_text(marker);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // For a text of one line rfind gives npos, and npos + 1 wraps to 0, so the whole line is the
    // token.
    return text.substr(text.rfind('\n') + 1);
  }
  // A copy of the folder as it is now comes back in its place after one
  // more start: a backup of an earlier day.
  void older_copy_back(bool in_place) const {
    // The copy has to be taken before the extra open: that open raises the generation in the
    // marker and the state, and the copy keeps the one before it.
    fs::copy(root, t / "backup", fs::copy_options::recursive);
    {
      auto again = open();
      ASSERT_TRUE(again) << again.error().text();
    }
    if (in_place) {
      // Restored in place, the root stays the same folder on disk and only its files go back, so
      // the marker alone can give the older copy away.
      fs::copy(t / "backup", root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    } else {
      fs::rename(root, t / "old");
      fs::rename(t / "backup", root);
    }
  }
  void replace_root(bool with_copy) const {
    // The old folder is renamed, not deleted: it keeps its number on disk, so the new folder
    // cannot be given the same one and pass for the recorded root.
    fs::rename(root, t / "old");
    if (with_copy) fs::copy(t / "old", root, fs::copy_options::recursive);
    else fs::create_directory(root);
  }
};

TEST(RootIdentity, AnOpenTakesTheRootItKnowsAndRefusesAnotherInItsPlace) {
  struct Case {
    const char* what;
    bool earlier_build;                          // a tracked file and no root recorded
    std::function<void(const Folder&)> change;   // between the first open and the second
    std::optional<std::string_view> refused;     // the second open's error
  };
  const Case cases[] = {
      {"the same folder without its marker", false, [](const Folder& f) { fs::remove(f.marker); }, std::nullopt},
      {"a copy of the folder with its marker", false, [](const Folder& f) { f.replace_root(true); }, std::nullopt},
      {"an empty folder in its place", false, [](const Folder& f) { f.replace_root(false); }, root_refusal::kReplaced},
      {"a copy without the marker", false,
       [](const Folder& f) {
         // The copy brings the marker along, so it is removed afterwards. What is left is another
         // folder with the right files, which must not be enough.
         f.replace_root(true);
         fs::remove(f.marker);
       },
       root_refusal::kReplaced},
      {"the same folder without its marker or its files (a file system made again at boot, a locked folder)", false,
       [](const Folder& f) {
         // The folder on disk is still the recorded one here. With marker and tracked file both
         // gone it is refused as locked or empty, not as replaced.
         fs::remove(f.marker);
         fs::remove(f.root / "a.txt");
       },
       root_refusal::kNotUnlocked},
      {"an older copy in its place", false, [](const Folder& f) { f.older_copy_back(false); },
       root_refusal::kOlderCopy},
      {"an older copy restored over it", false, [](const Folder& f) { f.older_copy_back(true); },
       root_refusal::kOlderCopy},
      {"an earlier build's folder with its files", true, nullptr, std::nullopt},
      {"an earlier build's folder emptied", true, [](const Folder& f) { fs::remove(f.root / "a.txt"); },
       root_refusal::kNoSyncedFile},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Folder f;
    std::string token;
    if (k.earlier_build) {
      f.track_a();
    } else {
      {
        // The engine is gone at the end of this block, before the row is added and before the
        // folder is changed under it.
        auto first = f.open();
        ASSERT_TRUE(first) << first.error().text();
        token = f.token();
      }
      f.track_a();
    }
    if (k.change) k.change(f);
    // Read after the change, not before: older_copy_back opens the engine once more, which may
    // write the record itself.
    const std::string before = f.recorded();
    auto second = f.open();
    if (k.refused) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), *k.refused);
      EXPECT_EQ(f.recorded(), before) << "a refused root is never recorded";
      // These folders never had a marker, so finding none shows that the refused open wrote
      // nothing into them.
      if (k.earlier_build) {
        EXPECT_FALSE(fs::exists(f.marker));
      }
      continue;
    }
    ASSERT_TRUE(second) << second.error().text();
    // Destroys the engine, so that the marker and the record are read as its stop left them.
    second->reset();
    ASSERT_TRUE(fs::exists(f.marker));
    if (!token.empty()) {
      EXPECT_EQ(f.token(), token) << "the folder keeps its token";
    }
    auto recorded = parse_recorded_root(f.recorded());
    ASSERT_TRUE(recorded);
    platform::FolderIdentity now;
    // The call returns an error code, so false means success. For the copied folder this number
    // differs from the first open's, which shows that the record was written anew.
    ASSERT_FALSE(platform::folder_identity(f.root.string(), now));
    EXPECT_EQ(recorded->inode, now.inode) << "the folder now in place is the one recorded";
    EXPECT_NE(test::read_text(f.marker).find(recorded->token), std::string::npos);
  }
}

// A committed marker would come back in every clone of the repository.
TEST(RootIdentity, TheMarkerIsListedInTheExcludeFileOfARepositoryRootOnce) {
  Folder f;
  // The text has no newline at its end. The entry must still start a line of its own, and the
  // second open must not add it again.
  test::write_text(f.root / ".git/info/exclude", "*.o");
  for (int i = 0; i < 2; ++i) {
    auto e = f.open();
    ASSERT_TRUE(e) << e.error().text();
  }
  EXPECT_EQ(test::read_text(f.root / ".git/info/exclude"), "*.o\n/" + std::string(scan::kRootMarker) + "\n");

  Folder plain;
  ASSERT_TRUE(plain.open());
  EXPECT_FALSE(fs::exists(plain.root / ".git")) << "a folder that is no repository gets none";
}

}  // namespace
}  // namespace kr::engine
