/*
 * Drives the history, restore, retention and account commands through their JSON payloads, against
 * a real folder and a folder vault below a temporary directory. The fixture creates the vault,
 * connects the folder and starts the engine on the state database that the commands read. A test
 * then commits edits to make versions, lists them newest first, and hands an id from that list to
 * a restore, so the calls must come in that order. Answers are compared as text, and the disk is
 * read afterwards to see what a command wrote or left alone. The last test needs no folder and
 * checks the naming and parsing helpers directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/connection.h"
#include "account/recovery.h"
#include "app/commands/command_test_support.h"
#include "app/commands/history.h"
#include "common/time_text.h"
#include "engine/lib/location.h"
#include "platform/desktop/desktop.h"
#include "scan/own_data.h"
#include "store/backend/folder_storage.h"
#include "support/engine_harness.h"
#include "support/env_guard.h"
#include "support/hooked_storage.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::App;
using testing::args;
using testing::shown;

// Expected answers: ok takes JSON text, so a string result must bring its own quotes, while err
// takes the bare message.
Answer ok(std::string json) { return Answer(std::move(json)); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }

// The fixture creates and connects a vault for every test, so the key derivation runs at a low
// cost.
const store::crypto::KdfCost kCheap{64, 1, 1};

// Comparing the shown text keeps success and error apart and prints both sides on a mismatch. As a
// macro it reports the line of the test that used it.
#define EXPECT_ANSWER(got, want) EXPECT_EQ(shown(got), shown(want))

// A configured folder tied to a folder vault, with its engine driven pass by
// pass so that edits become versions in the vault and the state database.
class TiedFolder : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the app and the engine harness below are gone before the
  // directory is.
  test::TempDir tmp;
  // Constructed before SetUp changes the variable for the whole process.
  test::EnvGuard data{"XDG_DATA_HOME"};
  fs::path root, vault_dir;
  std::unique_ptr<App> app;
  test::EngineHarness h;
  std::string device_id;

  // The order matters: the vault must exist before the folder connects to it, and connecting
  // stores what load() reads back. A fatal assertion here makes gtest skip the test's body.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    root = tmp / "folder";
    vault_dir = tmp / "vault";
    fs::create_directories(root);
    fs::create_directories(vault_dir);
    account::VaultTarget target{vault_dir.string(), std::nullopt};
    account::Seams cheap{{}, kCheap};
    ASSERT_TRUE(account::create_vault(target, "first passphrase", cheap));
    // "laptop" is the device name that the history later answers in "by" and "replacedBy".
    auto id = account::connect(root.string(), target, account::Credential::passphrase("first passphrase"),
                               std::string("laptop"), cheap);
    ASSERT_TRUE(id) << id.error().text();
    auto conn = account::load(root.string());
    // The outer value says whether loading worked, the inner one whether there is a connection;
    // both are needed before the dereference below.
    ASSERT_TRUE(conn && *conn);
    device_id = (*conn)->device_id;
    app = std::make_unique<App>(std::vector<std::string>{root.string()});
    // The engine writes to the path that state_db_path gives for this folder, which is how its
    // versions reach the history commands.
    auto started = h.start(root, engine::state_db_path(root.string()), (*conn)->vault, device_id);
    ASSERT_TRUE(started) << started.error().text();
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed early, when no engine has been started.
    if (h.engine) h.engine->shutdown();
  }

  // The file's new content captured and uploaded.
  void commit(const std::string& rel, const std::optional<std::string>& text) {
    // No text means a deletion; the disk is changed first and the engine told afterwards, so it
    // finds the new state when it looks.
    if (text) test::write_text(root / rel, *text);
    else fs::remove(root / rel);
    // The change is reported by hand with the kind that matches it.
    h.touched(root / rel, text ? engine::WatchKind::Modified : engine::WatchKind::Removed);
    h.run_for(engine::Duration::seconds(62));
    // ASSERT_TRUE needs a function returning void; a failure ends this helper, not the test that
    // called it.
    ASSERT_TRUE(h.wait_uploaded());
  }
  Answer call(std::string_view name, std::string json) { return (*app)(name, json); }
  // Rows come newest first. A failed call is recorded and gives an empty array, so the caller's
  // check of the size fails instead of the parser.
  ordered_json versions(const std::string& rel) {
    Answer a = call("file_versions", args({{"folder", root.string()}, {"path", rel}}));
    EXPECT_TRUE(a) << shown(a);
    return a ? ordered_json::parse(*a) : ordered_json::array();
  }
  // The id is itself JSON text, so json_text makes it one JSON string before it joins the payload.
  Answer restore(const std::string& rel, const std::string& id, bool replace) {
    return call("restore_version", args({{"folder", root.string()}, {"path", rel}, {"id", testing::json_text(id)},
                                         {"replace", replace ? "true" : "false"}}));
  }
  // Leftovers anywhere below the folder, known by their name's prefix. Restores must leave none,
  // whether they succeed or fail; the vault lies beside root and is not searched.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".~kr-")) out.push_back(e.path().string());
    return out;
  }
};

// Follows one file through two edits and a deletion, restoring at each stage. The ids are matched
// as exact text and the file's path without regard to letter case.
TEST_F(TiedFolder, ListsEditedFilesAndRestoresVersionsBesideAndOver) {
  commit("notes/report.txt", "first words");
  commit("notes/report.txt", "second words");
  commit("single.txt", "only one version");

  Answer list = call("history_list", args({{"folder", root.string()}}));
  ASSERT_TRUE(list) << shown(list);
  ordered_json l = ordered_json::parse(*list);
  // Nothing has set a retention yet, so this is kDefaultKeepDays.
  EXPECT_EQ(l["keepDays"], 30);
  ASSERT_EQ(l["files"].size(), 1u) << *list;  // a file never replaced is not listed
  EXPECT_EQ(l["files"][0]["path"], "notes/report.txt");
  EXPECT_EQ(l["files"][0]["by"], "laptop");
  // The count includes the current version, not just the replaced one.
  EXPECT_EQ(l["files"][0]["versions"], 2);

  ordered_json v = versions("notes/report.txt");
  ASSERT_EQ(v.size(), 2u);
  // The newest row is what the file holds now, so nothing has replaced it; the row below it names
  // the device that did.
  EXPECT_TRUE(v[0]["replacedMs"].is_null());
  EXPECT_TRUE(v[0]["replacedBy"].is_null());
  EXPECT_EQ(v[1]["replacedBy"], "laptop");
  // "first words" is 11 bytes long.
  EXPECT_EQ(v[1]["size"], 11);
  // Kept as text because positions shift: once the deletion is committed, this version moves from
  // v[1] to v[2].
  const std::string old_id = v[1]["id"];
  // The copy's name depends only on the path and the version's time. A second restore of the same
  // version therefore meets the same name and is refused.
  const std::string copy = history::beside_name("notes/report.txt", v[1]["atMs"].get<int64_t>());

  // Beside the file, once; the second time names the first copy.
  EXPECT_ANSWER(restore("notes/report.txt", old_id, false), ok(testing::json_text(copy)));
  EXPECT_EQ(test::read_text(root / copy), "first words");
  EXPECT_EQ(test::read_text(root / "notes/report.txt"), "second words");
  EXPECT_ANSWER(restore("notes/report.txt", old_id, false), err("already restored as " + copy));

  // Over a deleted file: the version before the deletion comes back.
  commit("notes/report.txt", std::nullopt);
  // The deletion is a version of its own: v[0] is the deletion, v[1] "second words" and v[2]
  // "first words".
  v = versions("notes/report.txt");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0]["deleted"]);
  EXPECT_EQ(v[0]["size"], 0);
  EXPECT_ANSWER(restore("notes/report.txt", v[0]["id"], true),
            err("that version is a deletion; restore the one before it"));
  // With the parent folder gone too, the restore has to make "notes" again before it can write the
  // file.
  fs::remove_all(root / "notes");
  EXPECT_ANSWER(restore("notes/report.txt", v[1]["id"], true), ok(R"("notes/report.txt")"));
  EXPECT_EQ(test::read_text(root / "notes/report.txt"), "second words");

  // Letter case: the name the folder holds is written, never a second spelling.
  EXPECT_ANSWER(restore("NOTES/Report.TXT", v[1]["id"], true), ok(R"("notes/report.txt")"));
  // Where the file system tells letter case apart, this shows that no second folder was made.
  EXPECT_FALSE(fs::exists(root / "NOTES"));

  EXPECT_ANSWER(restore("notes/report.txt", R"({"x":1})", true), err("that version is no longer in the history"));
  std::string spaced = old_id;
  // The space goes in after the opening brace: the JSON still means the same, but the id's text
  // differs and so finds no row.
  spaced.insert(1, " ");
  EXPECT_ANSWER(restore("notes/report.txt", spaced, true), err("that version is no longer in the history"));
  EXPECT_TRUE(temp_files().empty());
}

// Two ways the destination can change under a restore: the copy's name gets taken during the
// download, and a folder on the way becomes a link.
TEST_F(TiedFolder, ARestoreNeverWritesThroughALinkNorOverAFileThatAppearedMeanwhile) {
  commit("docs/a.txt", "one");
  commit("docs/a.txt", "two");
  ordered_json v = versions("docs/a.txt");
  ASSERT_EQ(v.size(), 2u);
  const std::string old_id = v[1]["id"];
  const std::string copy = history::beside_name("docs/a.txt", v[1]["atMs"].get<int64_t>());

  // The cached vault's storage makes the copy's name appear while the
  // content is downloaded.
  auto conn = account::load(root.string());
  ASSERT_TRUE(conn && *conn);
  // The name is still free when the restore starts, so the answer "already restored as" does not
  // apply; it is taken only once content is being read.
  const fs::path appearing = root / copy;
  auto hooked = std::make_unique<test::HookedStorage>(
      std::make_unique<store::FolderStorage>(vault_dir.string()), [&](std::string_view op, std::string_view key) {
        // Only reads below "packs/" set off the file, and only while it does not exist, so later
        // reads do not write it again.
        if ((op == "get" || op == "get_range") && key.starts_with("packs/") && !fs::exists(appearing))
          test::write_text(appearing, "theirs");
        // No error lets the storage call go ahead, so the download itself succeeds.
        return std::optional<store::Error>();
      });
  // A copy, because open() is given the key by move and the loaded connection still holds its own.
  store::crypto::MasterKey key = (*conn)->vault->master_key;
  auto vault = store::Vault::open(std::move(hooked), std::move(key));
  ASSERT_TRUE(vault);
  auto shared = std::make_shared<const store::Vault>(std::move(*vault));
  auto index = shared->read_index();
  ASSERT_TRUE(index);
  // Put in the cache under the folder's path with the present time, so the restore uses this
  // hooked vault instead of opening another.
  app->state->vaults.put(root.string(), std::make_shared<CachedVault>(CachedVault{
                                            shared, std::move(*index), std::chrono::steady_clock::now()}));
  EXPECT_ANSWER(restore("docs/a.txt", old_id, false), err(copy + " appeared meanwhile; nothing was overwritten"));
  EXPECT_EQ(test::read_text(appearing), "theirs");
  EXPECT_TRUE(temp_files().empty());

  // A link among the folders on the way is never followed out of the folder.
  test::TempDir outside;
  // The real folder makes way for a link of the same name that leads outside the synced folder.
  fs::remove_all(root / "docs");
  fs::create_directory_symlink(outside.path(), root / "docs");
  Answer linked = restore("docs/a.txt", old_id, true);
  ASSERT_FALSE(linked);
  // Linux's text for ELOOP, which shows that the link itself stopped the restore.
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
  // Not even a temporary file may have been made behind the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The contents of the files in the private Trash, by the path each came from.
std::map<std::string, std::string> trashed(const fs::path& trash) {
  std::map<std::string, std::string> out;
  // Without an "info" folder nothing has been moved to the Trash, which is an empty result and not
  // a failure.
  if (!fs::exists(trash / "info")) return out;
  for (auto& e : fs::directory_iterator(trash / "info")) {
    std::string info = test::read_text(e.path());
    // The newline before the key makes it match only at the start of a line; the 6 added below
    // skips "\nPath=".
    size_t at = info.find("\nPath=");
    EXPECT_NE(at, std::string::npos) << info;
    // The path runs to the end of its line. The stem drops the last suffix, so
    // "edited.txt.trashinfo" leads to "files/edited.txt".
    out[info.substr(at + 6, info.find('\n', at + 6) - at - 6)] = test::read_text(trash / "files" / e.path().stem());
  }
  return out;
}

// Restoring over a file never loses what stands there: content the history
// would not keep goes to the Trash first, under the file's own name.
TEST_F(TiedFolder, ARestoreOverAFileKeepsWhatTheHistoryDoesNot) {
  // The platform's Trash takes the place of the app's. With XDG_DATA_HOME at tmp/data it lies in
  // tmp/data/Trash, where trashed() looks below.
  app->state->trash = platform::desktop::system_trash();
  struct Case {
    std::string rel;
    std::vector<std::optional<std::string>> synced;  // committed in turn; none is a deletion
    std::optional<std::string> on_disk;               // written afterwards, not captured
    bool to_trash;
  };
  // The first file differs from its newest version, and the second stands where the history's
  // newest row is a deletion, so both must be kept. The third still equals its newest version,
  // which the history has already.
  const std::vector<Case> cases = {
      {"edited.txt", {"first words", "second words"}, "an edit not synced yet", true},
      {"reborn.txt", {"first words", "second words", std::nullopt}, "a new file at a deleted name", true},
      {"current.txt", {"first words", "second words"}, std::nullopt, false},
  };
  // Everything is committed before the loose edits are written, because a later commit runs the
  // engine, which could capture them.
  for (const Case& c : cases)
    for (const auto& text : c.synced) commit(c.rel, text);
  for (const Case& c : cases)
    if (c.on_disk) test::write_text(root / c.rel, *c.on_disk);

  std::map<std::string, std::string> want_trash;
  for (const Case& c : cases) {
    ordered_json v = versions(c.rel);
    // The last row is the oldest, "first words", whether the file has two rows or, after a
    // deletion, three.
    const ordered_json& first = v[v.size() - 1];
    EXPECT_ANSWER(restore(c.rel, first["id"], true), ok(testing::json_text(c.rel))) << c.rel;
    EXPECT_EQ(test::read_text(root / c.rel), "first words") << c.rel;
    // The Trash records absolute paths, so the expected key is built from root.
    if (c.to_trash) want_trash[(root / c.rel).string()] = *c.on_disk;
  }
  // Comparing the whole map also shows that current.txt was not moved to the Trash.
  EXPECT_EQ(trashed(tmp / "data" / "Trash"), want_trash);
  EXPECT_TRUE(temp_files().empty());
}

// When what stands there cannot be kept, the restore changes nothing.
TEST_F(TiedFolder, ARestoreThatCannotKeepTheFileChangesNothing) {
  commit("a.txt", "one");
  commit("a.txt", "two");
  test::write_text(root / "a.txt", "three, not synced");
  // Makes the move to the Trash fail with this text, which comes back as the last part of the
  // answer.
  app->desktop->fail = "the Trash is full";
  Answer refused = restore("a.txt", versions("a.txt")[1]["id"], true);
  EXPECT_ANSWER(refused, err("a.txt holds changes the history does not have, and they could not be kept; nothing was "
                             "restored: moving a.txt to the Trash; is it open in another program?: the Trash is full"));
  // The unsynced edit must still stand there, since the history has no copy of it.
  EXPECT_EQ(test::read_text(root / "a.txt"), "three, not synced");
  EXPECT_TRUE(temp_files().empty());
}

// The program's own folders are refused as git's names are, whatever the
// history holds there, and nothing is made on the way.
TEST_F(TiedFolder, ARestoreNeverWritesIntoTheProgramsOwnFolders) {
  // Committed while the folder is still an ordinary one, so that the history holds versions to
  // restore.
  commit("data/state/keys.txt", "one");
  commit("data/state/keys.txt", "two");
  const std::string old_id = versions("data/state/keys.txt")[1]["id"];
  // Removed so that the last check can tell whether a refused restore made a folder.
  fs::remove_all(root / "data");
  // The list of own folders is shared by the process; the destructor empties it again however the
  // test ends, so later tests do not inherit it.
  struct Own {
    explicit Own(std::vector<std::string> f) { scan::set_own_folders(std::move(f)); }
    ~Own() { scan::set_own_folders({}); }
  } own({(root / "data" / "state").string()});
  // Both modes are refused, but each names the path it would have written: the file itself, or the
  // copy beside it with the version's time.
  for (bool replace : {true, false})
    EXPECT_ANSWER(restore("data/state/keys.txt", old_id, replace),
                  err(replace ? R"(refusing to write into Kestrune's own data at "data/state/keys.txt")"
                              : "refusing to write into Kestrune's own data at \"data/state/keys (version from " +
                                    time_text(versions("data/state/keys.txt")[1]["atMs"].get<int64_t>()) + ").txt\""))
        << replace;
  EXPECT_FALSE(fs::exists(root / "data"));
}

// The cached vault fails on every content read, so the restore can succeed only through a vault
// opened anew, without the hook.
TEST_F(TiedFolder, ARestoreRetriesOnceWithAFreshVault) {
  commit("a.txt", "one");
  commit("a.txt", "two");
  ordered_json v = versions("a.txt");
  auto conn = account::load(root.string());
  int failures = 0;
  auto hooked = std::make_unique<test::HookedStorage>(
      std::make_unique<store::FolderStorage>(vault_dir.string()), [&](std::string_view op, std::string_view key) {
        if ((op == "get" || op == "get_range") && key.starts_with("packs/")) {
          // Counted so that the test can show the cached vault was really tried before the fresh
          // one.
          ++failures;
          return std::optional<store::Error>(store::Error::backend("pack unreachable"));
        }
        return std::optional<store::Error>();
      });
  store::crypto::MasterKey key = (*conn)->vault->master_key;
  auto vault = store::Vault::open(std::move(hooked), std::move(key));
  ASSERT_TRUE(vault);
  auto shared = std::make_shared<const store::Vault>(std::move(*vault));
  // The index is read before the entry is stored; the hook lets that through, as it fails only
  // reads below "packs/".
  app->state->vaults.put(root.string(), std::make_shared<CachedVault>(CachedVault{
                                            shared, *shared->read_index(), std::chrono::steady_clock::now()}));
  EXPECT_ANSWER(restore("a.txt", v[1]["id"], true), ok(R"("a.txt")"));
  EXPECT_GE(failures, 1);
  EXPECT_EQ(test::read_text(root / "a.txt"), "one");
  EXPECT_TRUE(temp_files().empty());
}

// Each change is read back, so a refused value is also shown to have left the earlier one in
// place.
TEST_F(TiedFolder, RetentionIsBoundedAndKeptInTheVaultAndLocally) {
  auto settings = [&] { return call("vault_settings", args({{"folder", root.string()}})); };
  auto set = [&](const std::string& days) {
    return call("set_vault_settings", args({{"folder", root.string()}, {"keepDays", days}}));
  };
  EXPECT_ANSWER(settings(), ok(R"({"keepDays":30})"));
  // 3650 is the largest value accepted and 3651 the first one refused.
  EXPECT_ANSWER(set("3650"), ok("null"));
  EXPECT_ANSWER(settings(), ok(R"({"keepDays":3650})"));
  EXPECT_ANSWER(set("3651"), err("at most 3650 days"));
  EXPECT_ANSWER(settings(), ok(R"({"keepDays":3650})"));
  // Zero is a setting of its own and must read back as 0, not as the default of 30.
  EXPECT_ANSWER(set("0"), ok("null"));
  EXPECT_ANSWER(settings(), ok(R"({"keepDays":0})"));
  // The list is read from the state database alone, so a 0 here shows that the setting was stored
  // there as well as in the vault.
  Answer list = call("history_list", args({{"folder", root.string()}}));
  ASSERT_TRUE(list) << shown(list);
  EXPECT_EQ(ordered_json::parse(*list)["keepDays"], 0);
}

// Once the folder is removed its state database remains: the history is
// still read from it, and what needs the vault says the tie is gone.
TEST_F(TiedFolder, ARemovedFolderKeepsItsHistoryButNotItsVault) {
  commit("a.txt", "one");
  commit("a.txt", "two");
  // Taken before the removal, so that the restore below fails for want of a vault and not of an
  // id.
  const std::string old_id = versions("a.txt")[1]["id"];
  Answer removed = call("remove_folder", args({{"folder", root.string()}}));
  ASSERT_TRUE(removed) << shown(removed);
  ASSERT_TRUE(app->state->config.copy().folders.empty());

  const std::string folder = root.string();
  Answer list = call("history_list", args({{"folder", folder}}));
  ASSERT_TRUE(list) << shown(list);
  EXPECT_EQ(ordered_json::parse(*list)["files"][0]["path"], "a.txt");
  struct Case {
    std::string_view name;
    std::string payload;
    std::string want;  // a prefix of the answer as shown
  };
  // Holds the shown prefix "error: ", 7 characters, which the restore case cuts off to put its own
  // words in front.
  const std::string untied = "error: this folder isn't syncing with a vault";
  // A trailing "/" still names the folder, and a path without history gives an empty list. The
  // unknown path "../outside.txt" is answered from the history before the vault is needed, while a
  // folder without a state database is an error.
  const std::vector<Case> cases = {
      {"file_versions", args({{"folder", folder}, {"path", "a.txt"}}), "ok: [{\"id\":"},
      {"file_versions", args({{"folder", folder + "/"}, {"path", "never.txt"}}), "ok: []"},
      {"vault_settings", args({{"folder", folder}}), untied},
      {"set_vault_settings", args({{"folder", folder}, {"keepDays", "7"}}), untied},
      {"restore_version", args({{"folder", folder}, {"path", "a.txt"}, {"id", testing::json_text(old_id)}, {"replace", "false"}}),
       "error: downloading it from the vault: " + untied.substr(7)},
      {"restore_version", args({{"folder", folder}, {"path", "../outside.txt"}, {"id", testing::json_text(old_id)}, {"replace", "true"}}),
       "error: that version is no longer in the history"},
      {"history_list", args({{"folder", (tmp / "never synced").string()}}), "error: nothing synced in this folder yet"},
  };
  for (const Case& c : cases) {
    std::string got = shown(call(c.name, c.payload));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << " " << c.payload << " -> " << got;
  }
  EXPECT_TRUE(temp_files().empty());
  // Neither failed restore may have touched the file.
  EXPECT_EQ(test::read_text(root / "a.txt"), "two");
}

// Without a vault connection the account's own words answer, with the
// folder's path, configured or not; no key file is written.
TEST_F(TiedFolder, TheAccountCommandsSayAnUntiedFolderIsNotSyncing) {
  test::TempDir other;
  const fs::path file = tmp / "key.txt";
  EXPECT_ANSWER(call("list_conflicts", args({{"folder", other.str()}})), err("not a synced folder"));
  // One folder exists and the other does not; both must get the same words.
  for (const std::string& folder : {other.str(), (tmp / "never synced").string()}) {
    const std::string want = "error: " + folder + " isn't syncing with a vault";
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"recovery_key", args({{"folder", folder}})},
        {"save_recovery_key", args({{"folder", folder}, {"path", file.string()}})},
        {"change_passphrase", args({{"folder", folder}, {"passphrase", "long enough"}})},
        {"rename_device", args({{"folder", folder}, {"name", "desk"}})},
    };
    // The unconfigured pass has to come first, because the entry added for the second one stays in
    // the configuration.
    for (bool configured : {false, true}) {
      if (configured) app->state->config.lock()->folders.push_back({folder, false});
      for (const auto& [name, payload] : cases)
        EXPECT_EQ(shown(call(name, payload)), want) << name << (configured ? " configured" : "");
    }
  }
  // A refused save must not create even an empty file.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TiedFolder, RecoveryKeyPassphraseAndDeviceName) {
  Answer key = call("recovery_key", args({{"folder", root.string()}}));
  ASSERT_TRUE(key) << shown(key);
  EXPECT_EQ(key->size(), 67u);  // 11 groups of 5 and their dashes, in quotes

  // The file is replaced whole and private, whatever stood there.
  const fs::path file = tmp / "key.txt";
  // Longer than the new text, so a write that did not replace the whole file would leave a run of
  // x behind.
  test::write_text(file, std::string(5000, 'x'));
  fs::permissions(file, fs::perms::all);
  EXPECT_ANSWER(call("save_recovery_key", args({{"folder", root.string()}, {"path", file.string()}})), ok("null"));
  std::string text = test::read_text(file);
  // Parsing takes the JSON quotes off the answer before the key is looked for.
  EXPECT_NE(text.find(ordered_json::parse(*key).get<std::string>()), std::string::npos);
  EXPECT_NE(text.find(vault_dir.string()), std::string::npos);
  EXPECT_EQ(text.find("xxxxx"), std::string::npos);
  // The wide permissions set above must not survive: only the owner may read and write.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Seven characters, one below the minimum.
  EXPECT_ANSWER(call("change_passphrase", args({{"folder", root.string()}, {"passphrase", "seven77"}})),
            err("use a passphrase of at least 8 characters"));
  EXPECT_ANSWER(call("change_passphrase", args({{"folder", root.string()}, {"passphrase", "  second pass"}})), ok("null"));
  EXPECT_ANSWER(call("recovery_key", args({{"folder", root.string()}})), key);  // the master key stays
  // The leading spaces belong to the passphrase: the vault opens with them, just as they were
  // given.
  auto reopened = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(vault_dir.string()),
                                                     "  second pass");
  ASSERT_TRUE(reopened) << reopened.error().display();

  EXPECT_ANSWER(call("rename_device", args({{"folder", root.string()}, {"name", " \t\u3000 "}})), err("enter a name"));
  // Blanks are trimmed at both ends, but the two spaces inside the name stay.
  EXPECT_ANSWER(call("rename_device", args({{"folder", root.string()}, {"name", "  work  desk\n"}})), ok("null"));
  auto devices = reopened->devices();
  ASSERT_TRUE(devices);
  bool renamed = false;
  // The id must match as well, so that another device's entry could not satisfy the test.
  for (const auto& [id, info] : *devices) renamed |= id == device_id && info.name == "work  desk";
  EXPECT_TRUE(renamed);
}

// The suffix goes before the last dot of the file's own name: a leading dot starts no extension,
// and the dot in the folder "a.b" is not looked at.
TEST(BesideName, KeepsTheStemAndTheLastExtension) {
  const int64_t at = 1767620701000;  // 2026-01-05 13:45:01 UTC
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes/plan.txt", "notes/plan (version from 2026-01-05 134501Z).txt"},
      {".gitignore", ".gitignore (version from 2026-01-05 134501Z)"},
      {"archive.tar.gz", "archive.tar (version from 2026-01-05 134501Z).gz"},
      {"Makefile", "Makefile (version from 2026-01-05 134501Z)"},
      {"a.b/c", "a.b/c (version from 2026-01-05 134501Z)"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(history::beside_name(path, at), want);
  // 4294967295 is the largest 32-bit value; one more, a minus sign or a trailing space gives the
  // default of 30.
  for (const auto& [text, days] : std::vector<std::pair<std::optional<std::string>, uint32_t>>{
           {"45", 45}, {"+45", 45}, {"-1", 30}, {"", 30}, {"4294967296", 30}, {"45 ", 30}, {std::nullopt, 30},
           {"4294967295", 4294967295u}})
    EXPECT_EQ(history::keep_days_of(text), days) << text.value_or("none");
  EXPECT_EQ(history::device_name({{"abc", "desk"}}, "abc"), "desk");
  // Without a stored name the id's first 8 characters stand in.
  EXPECT_EQ(history::device_name({}, "0123456789abcdef"), "01234567");
}

}  // namespace
}  // namespace kr::commands
