// The storage of the set-up form, the vault-in-use test, creating and finding
// vaults, and the app-setting commands, through the dispatcher.
#include "app/commands/folders.h"
#include "app/commands/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/app_state.h"
#include "app/commands/status.h"
#include "app/commands/testing.h"
#include "account/device.h"
#include "app/home/test_home.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "scan/own_data.h"
#include "support/env_guard.h"
#include "support/mount.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::shown;

std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

// Six strings in a row, so swapped arguments still compile: the order is bucket, prefix, endpoint,
// region, key id, secret. The defaults let a case spell out only the fields it is about.
StorageInput s3_input(std::string bucket, std::string prefix, std::string endpoint = "", std::string region = "",
                      std::string id = "", std::string secret = "") {
  return {StorageInput::S3{std::move(bucket), std::move(prefix), std::move(endpoint), std::move(region), std::move(id),
                           std::move(secret)}};
}
StorageInput folder_input(std::string path) { return {StorageInput::Folder{std::move(path)}}; }

// "location" or "location keys=id:secret", or the error.
std::string target_text(const StorageInput& in) {
  // Key pairs are printed even when the secret is empty, so "keys=id:" (a pair with an empty
  // secret) and no "keys" part at all (no pair) stay two different results in the table below.
  auto t = open_storage(in);
  if (!t) return "error: " + t.error().text();
  return t->location + (t->keys ? " keys=" + t->keys->access_key_id + ":" + t->keys->secret_access_key : "");
}

// Each case compares the whole resulting text, so it pins both the location's spelling and the
// wording of the refusal. The last group goes through the folder kind, whose path is made absolute
// instead of being checked field by field.
TEST(OpenStorage, BuildsTheLocationFromTheTrimmedFieldsAndRefusesFieldsThatChangeItsMeaning) {
  // A relative folder is resolved against the current folder, so the expected text has to be built
  // from it: "vaults/./v/" becomes this path plus "/vaults/v", without the "." and the trailing
  // "/".
  const std::string cwd = fs::current_path().string();
  // Trimming comes before the tests: a bucket of a space and a no-break space counts as empty, and
  // the prefix " / " vanishes. The characters refused differ by field: a prefix may hold "=", "&"
  // and spaces, as in "year=2024&x y", but not "?" or "#", while an endpoint may hold "?" but not
  // "&". A blank key id drops the pair even when a secret was typed; a blank secret keeps it.
  const std::pair<StorageInput, std::string> cases[] = {
      {s3_input(" \u00a0", "p", "e", "r", "id", "s"), "error: enter the bucket name"},
      {s3_input(" b ", " / "), "s3://b"},
      {s3_input("b", " /vaults/work/ "), "s3://b/vaults/work"},
      {s3_input("b", "", " http://h:9 ", " eu-1 "), "s3://b?endpoint=http://h:9&region=eu-1"},
      {s3_input("b", "p", "", "eu-1"), "s3://b/p?region=eu-1"},
      {s3_input("b", "p", "http://h/?x=1"), "s3://b/p?endpoint=http://h/?x=1"},
      {s3_input("b", "year=2024&x y"), "s3://b/year=2024&x y"},
      {s3_input("b", "", "", "", " ", "secret"), "s3://b"},
      {s3_input("b", "", "", "", " id ", " "), "s3://b keys=id:"},
      {s3_input("b", "", "", "", "id", " s "), "s3://b keys=id:s"},
      // What would be read back as another bucket, prefix or option.
      {s3_input("b?endpoint=http://evil", ""),
       "error: the bucket name can't contain white space, \"/\", \"?\", \"&\", \"#\" or \"=\""},
      {s3_input("b/p", ""), "error: the bucket name can't contain white space, \"/\", \"?\", \"&\", \"#\" or \"=\""},
      {s3_input("my bucket", ""), "error: the bucket name can't contain white space, \"/\", \"?\", \"&\", \"#\" or \"=\""},
      {s3_input("b", "p?region=x"), "error: the prefix can't contain \"?\" or \"#\""},
      {s3_input("b", "p#x"), "error: the prefix can't contain \"?\" or \"#\""},
      {s3_input("b", "", "http://h&region=x"), "error: the endpoint can't contain white space, \"&\" or \"#\""},
      {s3_input("b", "", "http://h #"), "error: the endpoint can't contain white space, \"&\" or \"#\""},
      {s3_input("b", "", "", "r&endpoint=http://evil"),
       "error: the region can't contain white space, \"/\", \"?\", \"&\", \"#\" or \"=\""},
      {s3_input("b", "", "", "eu west"), "error: the region can't contain white space, \"/\", \"?\", \"&\", \"#\" or \"=\""},
      // Folders: the path as typed, made absolute.
      {folder_input("file:///srv/v"), "/srv/v"},
      {folder_input("vaults/./v/"), cwd + "/vaults/v"},
      {folder_input("s3://b/p?region=r"), "s3://b/p?region=r"},
      {folder_input(""), "error: cannot make an empty path absolute"},
      {folder_input("file://"), "error: cannot make an empty path absolute"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(target_text(in), want) << want;
}

// Runs commands through the dispatcher against an app state of its own, with the home and the data
// folder inside a test folder. Members are destroyed in reverse order, so the app state goes
// first, while the folders its runners use are still there; keep "home" declared before "app".
class FolderCommands : public ::testing::Test {
 protected:
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  AppState app{{}, 2};

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
    // The cost belongs to this one state. A test that makes a second state has to copy it over, as
    // the test with two states on one home does.
    app.account.cost = store::crypto::KdfCost{64, 1, 1};
  }
  // Makes the folder if need be and returns its path, so a second call with the same name is a
  // plain lookup. Tests use it both ways; a path that must not exist yet has to be built by hand
  // from home.dir().
  std::string dir(const std::string& name) {
    fs::create_directories(home.dir() / name);
    return (home.dir() / name).string();
  }
  // The path goes through the JSON writer, so quotes or backslashes in it can't break the argument
  // text that callers put together around this object.
  std::string storage_json(const std::string& path) {
    json::Writer w;
    w.string(path);
    return R"({"kind":"folder","path":)" + w.take() + "}";
  }
  Answer run(std::string_view command, const std::string& args) { return call(app, command, args); }
  // A missing or unreadable file gives an empty text, not a failure, so compare with the full
  // expected text to be sure that the file was written.
  std::string app_json() {
    std::ifstream in(home.home() / "app.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // "app.json" cannot be replaced: a folder stands in its place.
  void break_saving() { fs::create_directories(home.home() / "app.json" / "x"); }
};

// A vault is what its location names, however the location is written.
TEST_F(FolderCommands, FolderVaultLocationComparesWhatTheLocationsNameAndCreatesNothing) {
  std::string folder = dir("Code");
  // Asked before any database exists: the answer is false, and the next check makes sure that
  // merely asking didn't leave a database behind.
  EXPECT_FALSE(folder_vault_location(folder, "/v"));
  EXPECT_FALSE(fs::exists(engine::state_db_path(folder)));
  // Opens the state database, creating it the first time, and writes the location under the key
  // the lookup reads. Each call replaces the location recorded before. A failed ASSERT only leaves
  // this lambda, not the test.
  auto record = [&](const std::string& location) {
    auto db = state::open(engine::state_db_path(folder));
    ASSERT_TRUE(db && db->meta_set("repo_location", location));
  };
  record("/Vaults/Work");
  EXPECT_TRUE(folder_vault_location(folder, "/vaults/WORK"));
  EXPECT_FALSE(folder_vault_location(folder, "/vaults/work2"));
  EXPECT_FALSE(folder_vault_location(folder, "/v\u00e4ults/work"));
  record("s3://b/Work");
  EXPECT_TRUE(folder_vault_location(folder, "s3://b/Work"));
  // Unlike a folder path, an S3 prefix keeps its case: "Work" and "work" are two vaults.
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/work"));
  // The default region typed out, a trailing "/" on the prefix or the
  // endpoint, and an endpoint's host in capitals spell the same vault.
  EXPECT_TRUE(folder_vault_location(folder, "s3://b/Work?region=us-east-1"));
  EXPECT_TRUE(folder_vault_location(folder, "s3://b/Work/"));
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/Work?region=eu-west-1"));
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/Work?endpoint=http://h:9000"));
  // With an endpoint recorded, the host's case, a trailing "/" and the default region still don't
  // matter, but the port does: 9000 and 9001 are two vaults.
  record("s3://b/Work?endpoint=http://h:9000");
  EXPECT_TRUE(folder_vault_location(folder, "s3://b/Work?endpoint=http://H:9000/&region=us-east-1"));
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/Work?endpoint=http://h:9001"));
  // A folder vault through a link is the folder it leads to.
  record(dir("vaults/work"));
  fs::create_directory_symlink(dir("vaults/work"), home.dir() / "NAS");
  EXPECT_TRUE(folder_vault_location(folder, (home.dir() / "NAS").string()));
  // Records the very location asked for below, so the false after the file is overwritten can only
  // come from the unreadable database, not from a location that differs.
  record("s3://b/Work");
  std::ofstream(engine::state_db_path(folder), std::ios::trunc) << "not a database";
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/Work"));
}

// Walks one folder from no vault to a vault: the refusals must leave it empty, the creation must
// be found again, and a second creation must be refused even with another passphrase.
TEST_F(FolderCommands, CreateAndFindAVault) {
  std::string vault = dir("vault");
  EXPECT_EQ(run("vault_exists", R"({"storage":)" + storage_json(vault) + "}"), Answer("false"));
  // "seven 7" has seven characters, one short of the limit. The check after it shows that the
  // refusal comes before anything is written to the storage.
  EXPECT_EQ(shown(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"seven 7"})")),
            "error: use a passphrase of at least 8 characters; it is the only way into the vault");
  EXPECT_FALSE(fs::exists(fs::path(vault) / "config.json"));

  // Characters, not bytes: four two-byte letters are not enough.
  EXPECT_FALSE(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"\u00e4\u00e4\u00e4\u00e4"})"));
  // Eight letters of two bytes each sit exactly on the limit, while the four letters before are
  // eight bytes and still refused. A count of bytes would let both through.
  Answer id = run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"})");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 34u);  // a JSON string of 32 hex digits
  // The trailing "/" is another spelling of the same folder, and the vault is found all the same.
  EXPECT_EQ(run("vault_exists", R"({"storage":)" + storage_json(vault + "/") + "}"), Answer("true"));
  EXPECT_EQ(shown(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"another passphrase"})")),
            "error: a repository already exists there");
  EXPECT_FALSE(fs::exists(home.home() / "app.json"));  // only the storage changed
}

// A fake start at sign-in and update service that record what was asked.
struct FakeAutostart final : Autostart {
  // Each successful apply adds its value, so a test can check what was asked and how often; the
  // last entry is also what is_enabled reports.
  std::vector<bool> applied;
  // While this is set, apply fails and records nothing. The context goes in front of the text:
  // "access denied" comes out as "setting up the start: access denied".
  std::optional<std::string> failure;
  bool installed() override { return true; }
  bool is_enabled() override { return !applied.empty() && applied.back(); }
  AppResult<void> apply(bool on) override {
    if (failure) return std::unexpected(AppError(*failure).context("setting up the start"));
    applied.push_back(on);
    return {};
  }
};
struct FakeUpdates final : UpdateService {
  // The status command shows what the test puts in here. Installing fails with a text of its own,
  // which tells a call that reached this service from one refused earlier with "no update is
  // ready".
  UpdateStatus now;
  UpdateStatus status() override { return now; }
  void check_now() override {}
  AppResult<void> install() override { return std::unexpected(AppError("the installer didn't start")); }
};

// Goes from a state without services to one with both fakes and then to a home that can't be saved
// to. After each failure the configuration in memory must be what it was before the command.
TEST_F(FolderCommands, SwitchesAreSavedAndAFailedSaveChangesNothing) {
  EXPECT_EQ(shown(run("update_status", "{}")),
            R"(ok: {"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,"available":null,)"
            R"("notes":"","ready":false,"error":null,"auto":true})");
  EXPECT_EQ(shown(run("update_install", "{}")), "error: no update is ready");
  EXPECT_EQ(run("set_auto_update", R"({"on":false})"), Answer("null"));
  EXPECT_EQ(run("set_autostart", R"({"on":true})"), Answer("null"));  // not installed: only saved
  // The whole file is compared, layout included. A switch is written once it has been set; the
  // files compared in the folder tests, where no switch was touched, hold only "folders".
  EXPECT_EQ(app_json(), "{\n  \"folders\": [],\n  \"start_at_login\": true,\n  \"auto_update\": false\n}");

  auto updates = std::make_shared<FakeUpdates>();
  updates->now.current = "0.1.1";
  updates->now.available = "0.2.0";
  // From here on the version fields come from the service, while "auto" still comes from the
  // configuration: it is false because of the set_auto_update call above.
  app.update = updates;
  EXPECT_EQ(shown(run("update_status", "{}")),
            R"(ok: {"canUpdate":false,"whyNot":null,"current":"0.1.1","checkedMs":null,"checking":false,)"
            R"("available":"0.2.0","notes":"","ready":false,"error":null,"auto":false})");
  EXPECT_EQ(shown(run("update_install", "{}")), "error: the installer didn't start");

  auto autostart = std::make_shared<FakeAutostart>();
  app.autostart = autostart;
  EXPECT_EQ(run("set_autostart", R"({"on":false})"), Answer("null"));
  EXPECT_EQ(autostart->applied, std::vector<bool>{false});
  // The start can't be set up, so the command has to report that and must not save the new value:
  // start_at_login stays at the false of the call before.
  autostart->failure = "access denied";
  EXPECT_EQ(shown(run("set_autostart", R"({"on":true})")), "error: setting up the start: access denied");
  EXPECT_EQ(app.config.copy().start_at_login, false);

  const config::Config before = app.config.copy();
  // The file must go first: break_saving makes a folder of the same name, and create_directories
  // throws when a regular file stands there.
  fs::remove(home.home() / "app.json");
  break_saving();
  // With the fake working again, only the save can fail below, so both switches are tested for the
  // same cause.
  autostart->failure.reset();
  using Pair = std::pair<std::string_view, std::string>;
  for (const auto& [command, args] : {Pair{"set_auto_update", R"({"on":true})"}, Pair{"set_autostart", R"({"on":true})"}}) {
    Answer a = run(command, args);
    EXPECT_FALSE(a) << command;
    if (!a) {
      // The error has to carry the system's own reason, not just say that saving failed.
      EXPECT_NE(a.error().find("(os error"), std::string::npos) << a.error();
    }
    EXPECT_EQ(app.config.copy(), before) << command;
  }
  EXPECT_EQ(shown(run("update_status", "{}")).substr(0, 4), "ok: ");
  EXPECT_NE(shown(run("update_status", "{}")).find(R"("auto":false)"), std::string::npos);
}

// A text as a JSON string.
std::string json_text(const std::string& s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// Counts regular files at any depth. A folder that can't be opened counts as 0, and a step that
// fails ends the walk with the count so far, instead of throwing. That suits callers that poll a
// vault while a runner writes to it: they simply count again.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// Adds what is needed to run real folders against real vaults in local folders. Runners work in
// the background, so tests poll for what a sync leaves behind, with an upper limit, rather than
// expecting it right after a command.
class FolderLife : public FolderCommands {
 protected:
  // One passphrase for every vault made here, so a vault beside another can be opened or refused
  // by this same text.
  const std::string pass = "family passphrase";
  std::string add_args(const std::string& folder, const std::string& vault, const std::string& device = "desk") {
    return R"({"folder":)" + json_text(folder) + R"(,"storage":)" + storage_json(vault) + R"(,"passphrase":)" +
           json_text(pass) + R"(,"deviceName":)" + json_text(device) + "}";
  }
  // The location is inserted as raw JSON, hence the default "null" for "find it by name". A real
  // location has to be passed through json_text first, or the arguments are no valid JSON.
  std::string beside_args(const std::string& from, const std::string& name, const std::string& folder,
                          const std::string& passphrase = "", const std::string& location = "null") {
    return R"({"from":)" + json_text(from) + R"(,"location":)" + location + R"(,"name":)" + json_text(name) +
           R"(,"folder":)" + json_text(folder) + R"(,"passphrase":)" + json_text(passphrase) + R"(,"deviceName":""})";
  }
  // A folder tied to a new vault and configured.
  std::string added(const std::string& name, const std::string& vault) {
    // Uses EXPECT, since ASSERT can't be used in a function that returns a value: after a failure
    // the test goes on. The vault name must be new in the test, as creating a vault where one
    // exists is refused.
    std::string folder = dir(name);
    EXPECT_TRUE(run("create_vault", R"({"storage":)" + storage_json(dir(vault)) + R"(,"passphrase":)" + json_text(pass) + "}"));
    EXPECT_EQ(shown(run("add_folder", add_args(folder, dir(vault)))), "ok: null");
    return folder;
  }
  // Adding a name and taking the parent drops a trailing "/" if there is one, so the text can be
  // compared with what commands answer and have "/..." put after it.
  std::string top() { return (home.dir() / "x").parent_path().string(); }
  bool running(const std::string& folder) { return runner::is_running(app.runners, folder); }
  std::vector<config::FolderConfig> configured() { return app.config.copy().folders; }
};

TEST_F(FolderLife, AddedFolderSyncsIntoItsVaultAndRemovingItKeepsItsFiles) {
  std::string vault = dir("vaults/work");
  std::string folder = dir("Code");
  std::ofstream(fs::path(folder) / "notes.txt") << "first words";
  ASSERT_TRUE(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":)" + json_text(pass) + "}"));
  // Creating a vault already writes files. Counting them now lets the wait below look for the two
  // that a sync adds, the pack and the journal's segment.
  const size_t created = files_in(vault);

  // Two inputs to be tidied at once: "/./" must not reach the saved path, and a device name of
  // white space counts as none, so the default name is used.
  EXPECT_EQ(shown(run("add_folder", add_args(folder + "/./", vault, " \t"))), "ok: null");
  EXPECT_EQ(app_json(), "{\n  \"folders\": [\n    {\n      \"path\": " + json_text(folder) +
                            ",\n      \"paused\": false\n    }\n  ]\n}");
  EXPECT_TRUE(running(folder));
  auto conn = account::load(folder);
  // The result has two levels: the outer one fails when the tie couldn't be read, and the inner
  // one is empty when the folder isn't tied. Both have to be tested before the connection is used.
  ASSERT_TRUE(conn && *conn) << (conn ? "not tied" : conn.error().text());
  EXPECT_EQ((*conn)->device_name, account::default_device_name());

  // The file reaches the vault: its pack and the journal's segment appear.
  for (int i = 0; i < 600 && files_in(vault) < created + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(files_in(vault), created + 2);

  // A restore left the folder's vault in the cache; removing the folder lets
  // go of it, and of its master key, at once.
  std::weak_ptr<const store::Vault> cached;
  {
    auto entry = std::make_shared<CachedVault>();
    // Moved, not copied: conn lives until the end of the test and would otherwise hold on to the
    // vault. The entry is then moved into the cache too, so only the cache keeps this vault alive
    // and the weak pointer shows when it lets go.
    entry->vault = std::move((*conn)->vault);
    entry->opened_at = std::chrono::steady_clock::now();
    cached = entry->vault;
    app.vaults.put(folder, std::move(entry));
  }
  // Still alive while cached, so its end further down is the removal's doing and not a slip in the
  // setup above.
  ASSERT_FALSE(cached.expired());

  EXPECT_EQ(shown(run("remove_folder", R"({"folder":)" + json_text(folder + "//") + "}")), "ok: null");
  EXPECT_EQ(app.vaults.fresh(folder, std::chrono::steady_clock::now()), nullptr);
  EXPECT_TRUE(cached.expired());
  EXPECT_FALSE(running(folder));
  EXPECT_TRUE(configured().empty());
  EXPECT_EQ(app_json(), "{\n  \"folders\": []\n}");
  // Loading must succeed and find no tie: removing forgets the vault without making the state
  // unreadable. The folder's files and its state database stay where they are.
  auto after = account::load(folder);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "notes.txt"));
  EXPECT_TRUE(fs::exists(engine::state_db_path(folder)));
  EXPECT_EQ(shown(run("remove_folder", R"({"folder":)" + json_text(folder) + "}")), "error: not a synced folder");
}

// A folder configured through a link keeps its tie, its history and its
// device id when the link is pointed at a copy of the folder on another
// path (the folder moved to a new disk).
TEST_F(FolderLife, AFolderThroughALinkKeepsItsStateWhenTheLinkIsPointedElsewhere) {
  // Covers two moves: the state folder found under the name of the real path, and the link pointed
  // at a copy elsewhere. In both the state must be found by the path as configured, not by where
  // it leads.
  std::string vault = dir("vaults/work");
  std::string disk_a = dir("diskA/Code");
  std::ofstream(fs::path(disk_a) / "notes.txt") << "first words";
  const std::string link = (home.dir() / "Code").string();
  fs::create_directory_symlink(disk_a, link);
  ASSERT_TRUE(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":)" + json_text(pass) + "}"));
  ASSERT_EQ(shown(run("add_folder", add_args(link, vault))), "ok: null");

  // Versions recorded for the one file, or -1 while the database can't be opened or asked. The
  // wait below treats that like 0 and goes on, but a failing comparison tells the two apart.
  auto versions = [&]() -> int64_t {
    auto db = state::open_read_only(engine::state_db_path(link));
    if (!db) return -1;
    auto st = db->prepare("SELECT COUNT(*) FROM versions WHERE path = 'notes.txt'");
    if (!st) return -1;
    return state::query_count(*st).value_or(-1);
  };
  for (int i = 0; i < 600 && versions() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(versions(), 1);
  auto before = account::load(link);
  ASSERT_TRUE(before && *before) << (before ? "not tied" : before.error().text());
  const std::string device_id = (*before)->device_id;

  // When pausing, waits up to 30 seconds (300 times 100 ms) for the runner to end, since the steps
  // that follow move the state folder or swap the link under it. After resuming, the runner must
  // be there at once.
  auto pause = [&](bool paused) {
    ASSERT_EQ(run("set_paused", R"({"folder":)" + json_text(link) + R"(,"paused":)" + (paused ? "true" : "false") + "}"),
              Answer("null"));
    for (int i = 0; i < 300 && paused && running(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(running(link), !paused);
  };
  auto state_of = [&] { return overview(app).value().folders.at(0); };
  auto await_synced = [&] {
    for (int i = 0; i < 600 && state_of().state != "synced"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FolderStatus s = state_of();
    EXPECT_EQ(s.state, "synced") << s.error.value_or("");
  };

  // A state folder that was named by the real path for a while moves back
  // before the runner reads the tie.
  pause(true);
  // Both names are worked out while the link leads to diskA: one from the configured path, one
  // from the folder behind it. They differ, which is what makes the rename below a move.
  const fs::path by_text = fs::path(engine::state_db_path(link)).parent_path();
  const fs::path by_real = fs::path(engine::state_db_path(disk_a)).parent_path();
  // Only done while paused, so no runner is at work in the state folder. Resuming must bring it
  // back under the configured path, and the checks below want the other name gone, so that no
  // second state is left.
  fs::rename(by_text, by_real);
  pause(false);
  await_synced();
  EXPECT_TRUE(fs::exists(by_text / "secrets.bin"));
  EXPECT_FALSE(fs::exists(by_real));

  pause(true);
  fs::create_directories(home.dir() / "diskB");
  fs::copy(disk_a, home.dir() / "diskB/Code", fs::copy_options::recursive);
  // Removes the link itself, not the folder it leads to. The new link gets the same text, so the
  // configuration stays as it is.
  fs::remove(link);
  fs::create_directory_symlink(home.dir() / "diskB/Code", link);
  pause(false);

  auto after = account::load(link);
  ASSERT_TRUE(after && *after) << (after ? "not tied" : after.error().text());
  // The same device id and location show that the old tie was found, not a new one made for the
  // copy.
  EXPECT_EQ((*after)->device_id, device_id);
  EXPECT_EQ((*after)->location, (*before)->location);
  await_synced();
  EXPECT_EQ(versions(), 1) << "the history stays, and the copy is no new version";
}

// An older app.json may name one folder twice, through a link: the first
// entry syncs it, and the second says which one does instead of running a
// second engine or retrying the first one's lock.
TEST_F(FolderLife, ASecondEntryOfOneFolderSaysWhichEntrySyncsIt) {
  std::string code = added("Code", "vaults/work");
  const std::string link = (home.dir() / "CodeLink").string();
  fs::create_directory_symlink(code, link);
  {
    // The entry is put straight into the configuration because add_folder refuses a link to a
    // folder that syncs. The braces give the lock back before the calls below work on the
    // configuration.
    auto config = app.config.lock();
    ASSERT_TRUE(change_config(config, [&](config::Config& c) { c.folders.push_back({link, false}); }));
  }
  start_runners(app);
  EXPECT_TRUE(running(code));
  EXPECT_FALSE(running(link));
  auto shown_of = [&](size_t i) {
    FolderStatus s = overview(app).value().folders.at(i);
    return s.state + ": " + s.error.value_or("");
  };
  EXPECT_EQ(shown_of(1), "error: this folder already syncs as " + code);
  // Resuming the second entry by name is another way to start a runner, and it must be turned down
  // for the same reason, without an error for the command itself.
  ASSERT_EQ(run("set_paused", R"({"folder":)" + json_text(link) + R"(,"paused":false})"), Answer("null"));
  EXPECT_FALSE(running(link));
  EXPECT_EQ(shown_of(1), "error: this folder already syncs as " + code);

  // Without the first entry the second name syncs the folder, still tied
  // to its vault: a new file reaches it.
  const std::string vault = dir("vaults/work");
  const size_t before = files_in(vault);
  // Removing the first entry has to start the second one's runner itself: nothing else in the test
  // does so before the check that follows.
  EXPECT_EQ(shown(run("remove_folder", R"({"folder":)" + json_text(code) + "}")), "ok: null");
  EXPECT_TRUE(running(link));
  auto tie = account::load(link);
  ASSERT_TRUE(tie && *tie) << (tie ? "not tied" : tie.error().text());
  // Written through the first path, though only the link is still configured: both lead to one
  // folder, so the link's runner has to pick the file up.
  std::ofstream(fs::path(code) / "after.txt") << "made after the removal";
  for (int i = 0; i < 600 && files_in(vault) < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(files_in(vault), before + 2);
  // The entry that was second is now first in the list, hence index 0.
  EXPECT_NE(shown_of(0), "error: this folder already syncs as " + code);
}

// One folder is configured and then paused, and every attempt to add something that overlaps it or
// its vault must be refused with the right text. The count of configured folders at the end of
// each group shows that no refusal left an entry behind.
TEST_F(FolderLife, AddingRefusesOverlapsVaultsInUseAndSiblingsThatLeaveTheParent) {
  std::string code = added("Code", "vaults/work");
  // Pausing stops the runner but gives up neither the folder nor its vault: all the refusals below
  // are made against a paused folder. The trailing "/" also shows that the path is tidied before
  // it is looked up.
  EXPECT_EQ(run("set_paused", R"({"folder":)" + json_text(code + "/") + R"(,"paused":true})"), Answer("null"));
  EXPECT_FALSE(running(code));
  std::string other = dir("Other");
  std::string fresh = dir("vaults/fresh");
  const std::string same = "error: that folder is already syncing: it is the same folder as " + code;
  const std::string in_use = "error: " + code +
                             " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as "
                             "another folder\" to give this one its own vault beside it.";
  // Only texts are put together here; the links they name are made after the table and before the
  // first command. "src" is not created in this test, so a path is judged to lie in a synced
  // folder even when it doesn't exist, also when it is reached through a link.
  const std::pair<std::string, std::string> adds[] = {
      {add_args("", fresh), "error: cannot make an empty path absolute"},
      {add_args(code + "/", fresh), same},
      {add_args(top() + "/x/../Code", fresh), same},
      {add_args(code + "/src", fresh), "error: that folder is already syncing, or is inside one that is"},
      {add_args(top(), fresh), "error: that folder contains a folder that already syncs"},
      {add_args(other, dir("vaults/work") + "/"), in_use},  // the vault of a paused folder
      // A link is no second name for a tree that syncs.
      {add_args(top() + "/CodeLink", fresh), same},
      // Nor is another spelling of the vault in use.
      {add_args(other, top() + "/VaultLink"), in_use},
      // A folder vault never lies in a folder that syncs, or holds one:
      // its packs would sync into it again without end.
      {add_args(other, top() + "/NAS"),
       "error: the vault's folder is inside " + other + ", which syncs: choose a vault folder outside the folders that sync"},
      {add_args(other, code + "/vault"),
       "error: the vault's folder is inside " + code + ", which syncs: choose a vault folder outside the folders that sync"},
      {add_args(other, top()),
       "error: the vault's folder holds " + other + ", which syncs: choose a vault folder outside the folders that sync"},
      {add_args(top() + "/CodeLink/src", fresh), "error: that folder is already syncing, or is inside one that is"},
      {add_args(top() + "/TopLink", fresh), "error: that folder contains a folder that already syncs"},
  };
  fs::create_directory_symlink(code, top() + "/CodeLink");
  fs::create_directory_symlink(top(), top() + "/TopLink");
  fs::create_directory_symlink(dir("vaults/work"), top() + "/VaultLink");
  // A link may be made before its target. The folder behind it follows below, inside the folder
  // that is going to be added.
  fs::create_directory_symlink(other + "/Backup vault", top() + "/NAS");
  // The wizard makes the vault first; the folder it lies in syncs only later.
  fs::create_directories(other + "/Backup vault");
  // Allowed at this point, because the folder around the vault doesn't sync yet. The conflict must
  // therefore be found again when that folder is added, which the "NAS" case does.
  ASSERT_TRUE(run("create_vault", R"({"storage":)" + storage_json(top() + "/NAS") + R"(,"passphrase":)" + json_text(pass) + "}"));
  for (const auto& [args, want] : adds) EXPECT_EQ(shown(run("add_folder", args)), want) << args;
  // The passphrase is too short as well, yet the answer is about the place: the location is tested
  // first.
  EXPECT_EQ(shown(run("create_vault", R"({"storage":)" + storage_json(code + "/vault") + R"(,"passphrase":"seven 7"})")),
            "error: the vault's folder is inside " + code +
                ", which syncs: choose a vault folder outside the folders that sync");
  // A bind mount is no second folder either.
  {
    test::ScopedMount bound;
    const std::string at = dir("Bound");
    // bind returns why it failed, or an empty text once the mount is there. Where mounting isn't
    // possible, the case is left out with a note and the rest of the test still runs.
    if (std::string why = bound.bind(code, at); why.empty()) {
      EXPECT_EQ(shown(run("add_folder", add_args(at, fresh))), same);
      EXPECT_EQ(shown(run("add_folder", add_args(at + "/src", fresh))),
                "error: that folder is already syncing, or is inside one that is");
    } else {
      std::cout << "the bind mount's case is not run: " << why << "\n";
    }
  }
  const std::pair<std::string, std::string> besides[] = {
      {beside_args(code, "x", ""), "error: cannot make an empty path absolute"},
      {beside_args(code, "x", code + "/src"), "error: that folder is already syncing, or is inside one that is"},
      {beside_args(code, "x", code), same},
      {beside_args(code, "x", top()), "error: that folder contains a folder that already syncs"},
      {beside_args(other, "x", dir("Third")), "error: " + other + " isn't syncing with a vault"},
      // Only a listed vault gets the saved keys.
      {beside_args(code, "x", other, pass, json_text(fresh)), "error: " + fresh + " isn't a vault beside the vault of " + code},
      {beside_args(code, "x", other, pass, json_text(dir("vaults/work"))), "error: " + dir("vaults/work") + " isn't a vault beside the vault of " + code},
  };
  for (const auto& [args, want] : besides) EXPECT_EQ(shown(run("add_folder_beside", args)), want) << args;
  EXPECT_EQ(configured().size(), 1u);

  // The program's own folders, and what lies in them, whatever names them.
  {
    // Declares a folder as the program's own and tries it directly, from inside and through a link
    // to its parent; each must be refused with the same text.
    std::string own = dir("Own/Kestrune");
    dir("Own/Kestrune/state");
    fs::create_directory_symlink(top() + "/Own", top() + "/OwnLink");
    scan::set_own_folders({own});
    const std::string refused = "error: that folder is inside Kestrune's own data";
    for (const std::string& f : {own, own + "/state", top() + "/OwnLink/Kestrune/state"})
      EXPECT_EQ(shown(run("add_folder", add_args(f, fresh))), refused) << f;
    EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "x", own + "/state"))), refused);
    // The list is set through a free function, not on this test's state, so it is emptied again
    // before the checks go on.
    scan::set_own_folders({});
    EXPECT_EQ(configured().size(), 1u);
  }

  // A name never leads out of the parent folder.
  for (const char* name : {"../evil", "a/b", ".."}) {
    Answer a = run("vault_beside", R"({"from":)" + json_text(code) + R"(,"name":)" + json_text(name) + "}");
    ASSERT_TRUE(a) << a.error();
    auto v = json::parse(*a);
    ASSERT_TRUE(v);
    std::string where = v->find("vault")->text;
    // Whatever the name holds, the answer must lie directly in the folder that holds the first
    // vault. The next check starts just behind that folder's "/" and allows no further one, so
    // "a/b" can't become two levels.
    EXPECT_EQ(fs::path(where).parent_path(), fs::path(dir("vaults"))) << where;
    EXPECT_EQ(where.find('/', dir("vaults").size() + 1), std::string::npos) << where;
    EXPECT_FALSE(v->find("exists")->boolean);
  }
}

// Reached at another location (here a copy of its folder, as another
// endpoint of one storage would be), the vault is still the one in use: its
// own id tells, before the folder is tied.
TEST_F(FolderLife, AVaultInUseIsKnownByItsIdWhereverItIsReached) {
  std::string code = added("Code", "vaults/work");
  // The vault's id isn't there the moment the folder is added, so the test waits for it, up to a
  // minute. Without it there would be nothing to recognise the copy by, as its location differs.
  for (int i = 0; i < 600 && !folder_vault_id(code); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(folder_vault_id(code));
  const std::string copy = (home.dir() / "vaults/copy").string();
  fs::copy(dir("vaults/work"), copy, fs::copy_options::recursive);
  std::string other = dir("Other");
  EXPECT_EQ(shown(run("add_folder", add_args(other, copy))),
            "error: " + code +
                " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as another "
                "folder\" to give this one its own vault beside it.");
  // The refusal has to come before the folder is tied; a tie left behind would connect it to a
  // vault that another folder uses.
  auto tie = account::load(other);
  ASSERT_TRUE(tie);
  EXPECT_FALSE(*tie);
  EXPECT_EQ(configured().size(), 1u);
}

// Follows one vault beside another through its life: made with the first vault's passphrase,
// listed with its user, freed by removing that user, and then joined by a folder of another name.
TEST_F(FolderLife, FoldersBesideShareTheFamilyKeyAndAreMarkedWhenUsed) {
  std::string code = added("Code", "vaults/work");
  std::string notes = dir("Notes");
  // The folder's own vault isn't listed as one beside it, so a lone vault gives an empty list.
  EXPECT_EQ(shown(run("vaults_beside", R"({"from":)" + json_text(code) + "}")), "ok: []");
  EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "Notes", notes, ""))), "error: enter the vault passphrase");
  EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "Notes", notes, "not it at all"))),
            "error: that isn't the passphrase of " + code + "'s vault");
  EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "Notes", notes, pass))), "ok: null");
  EXPECT_TRUE(running(notes));
  // The name is put in brackets behind that of the first vault: "work" and "Notes" give "work
  // (Notes)", in the same parent folder.
  const std::string sibling = dir("vaults") + "/work (Notes)";
  EXPECT_EQ(shown(run("vaults_beside", R"({"from":)" + json_text(code) + "}")),
            "ok: [{\"location\":" + json_text(sibling) + ",\"name\":\"work (Notes)\",\"vault\":" + json_text(sibling) +
                ",\"usedBy\":" + json_text(notes) + "}]");
  EXPECT_EQ(shown(run("vault_beside", R"({"from":)" + json_text(code) + R"(,"name":"Notes"})")),
            "error: " + notes + " already uses that vault: choose another name");
  EXPECT_EQ(shown(run("vault_beside", R"({"from":)" + json_text(code) + R"(,"name":"Photos"})")),
            "ok: {\"vault\":" + json_text(dir("vaults") + "/work (Photos)") + ",\"exists\":false}");

  // Once Notes is removed, its vault can be joined by location, without a passphrase.
  EXPECT_EQ(shown(run("remove_folder", R"({"folder":)" + json_text(notes) + "}")), "ok: null");
  std::string again = dir("Notes again");
  EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "", again, "", json_text(sibling)))), "ok: null");
  // The name "Notes" leads to "work (Notes)" again, which the folder added just before now uses.
  // The vault counts as taken by its user, whatever that folder is called.
  EXPECT_EQ(shown(run("add_folder_beside", beside_args(code, "Notes", dir("Fourth"), pass))),
            "error: " + again + " already syncs with this vault, and a vault holds one folder. Choose \"Same storage "
            "as another folder\" to give this one its own vault beside it.");
}

// Both calls may pass the first test of the configuration before either has registered, so
// registering has to test again under the lock. The second call spells the folder with a trailing
// "/", which must not make it another one.
TEST_F(FolderLife, TwoAddsOfOneFolderAtOnceMakeOneEntry) {
  std::string vault = dir("vault");
  std::string folder = dir("Code");
  ASSERT_TRUE(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":)" + json_text(pass) + "}"));
  auto first = std::async(std::launch::async, [&] { return run("add_folder", add_args(folder, vault)); });
  auto second = std::async(std::launch::async, [&] { return run("add_folder", add_args(folder + "/", vault)); });
  std::vector<std::string> answers{shown(first.get()), shown(second.get())};
  // Either call may win. Sorting puts "error: ..." before "ok: ...", so the comparison doesn't
  // depend on which one did.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "error: that folder is already syncing: it is the same folder as " + folder, "ok: null"}));
  EXPECT_EQ(configured().size(), 1u);
}

// The configuration is saved before any runner is touched, so the last part, where saving fails,
// must find the runners and the paused marks just as they were.
TEST_F(FolderLife, PausingAndTheTrayToggleSaveFirstAndDriveTheRunners) {
  std::string a = added("A", "vaults/a");
  std::string b = added("B", "vaults/b");
  EXPECT_EQ(shown(run("set_paused", R"({"folder":"/nowhere","paused":true})")), "error: not a synced folder");
  EXPECT_EQ(run("set_paused", R"({"folder":)" + json_text(a) + R"(,"paused":true})"), Answer("null"));
  EXPECT_FALSE(running(a));
  EXPECT_TRUE(running(b));

  // One folder is paused and the other runs at this point: a mixed state pauses all, and only when
  // none runs does the same call resume them.
  ASSERT_TRUE(pause_or_resume_all(app));  // one runs: all pause
  EXPECT_FALSE(running(a) || running(b));
  EXPECT_TRUE(configured()[0].paused && configured()[1].paused);
  ASSERT_TRUE(pause_or_resume_all(app));  // all paused: all resume
  EXPECT_TRUE(running(a) && running(b));
  EXPECT_NE(app_json().find("\"paused\": false"), std::string::npos);

  fs::remove(home.home() / "app.json");
  break_saving();
  // Both folders run, so this would pause them. As the save fails, neither may stop, and memory
  // must still say that they aren't paused.
  auto failed = pause_or_resume_all(app);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(running(a) && running(b));
  EXPECT_FALSE(configured()[0].paused);
  EXPECT_FALSE(run("set_paused", R"({"folder":)" + json_text(a) + R"(,"paused":true})"));
  EXPECT_TRUE(running(a));
  EXPECT_FALSE(configured()[0].paused);
}

// A home that cannot take the removal: the folder stays tied and syncing, as
// the file still lists it, and a later remove takes it for good.
TEST_F(FolderLife, ARemoveWhoseSaveFailsLeavesTheFolderTiedAndSyncing) {
  struct Mount {
    fs::path at;
    bool ok = false;
    explicit Mount(fs::path p) : at(std::move(p)) {
      fs::create_directories(at);
      // A small file system of its own for each home, so that it can be filled or made read-only
      // without touching the rest of the test folder. 256 KiB hold at most 64 of the 4096-byte
      // blocks written below.
      ok = ::mount("kestrune-test", at.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~Mount() {
      // Unmounts only what was mounted here. MNT_DETACH takes the mount away even while a file on
      // it is still open, such as the program's log.
      if (ok) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  test::EnvGuard kestrune_home{"KESTRUNE_HOME"};
  // Each spoils the home; false when it could not (the case is then not shown).
  const std::pair<std::string, std::function<bool(const fs::path&)>> homes[] = {
      {"blocked", [](const fs::path& h) { return fs::create_directories(h / "app.json.tmp" / "x"); }},
      {"full",
       [](const fs::path& h) {
         std::ofstream fill(h / "filler", std::ios::binary);
         std::string block(4096, 'x');
         // Flushing after each block makes a full disk show up at once; otherwise the data could
         // wait in the stream's buffer and the loop would end late.
         while (fill.write(block.data(), block.size()) && fill.flush()) {}
         return true;
       }},
      {"read-only",
       [](const fs::path& h) {
         // A file the program has open for writing there (its log) makes the
         // remount busy for a moment.
         for (int i = 0; i < 100; ++i) {
           // Tried up to 100 times, 20 ms apart, so for about two seconds, before the case is
           // given up.
           if (::mount(nullptr, h.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         return false;
       }},
  };
  int n = 0;
  for (const auto& [name, spoil] : homes) {
    SCOPED_TRACE(name);
    Mount drive(home.dir() / ("home-" + name));
    if (!drive.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    ::setenv("KESTRUNE_HOME", drive.at.c_str(), 1);
    // The home is new in each round, but the test folder around it isn't, so folder and vault are
    // numbered: creating a second vault in the same place would be refused.
    std::string folder = added("Folder" + std::to_string(n), "vaults/v" + std::to_string(n));
    ++n;
    ASSERT_TRUE(running(folder));
    // Skipping returns from the whole test, so the homes after this one aren't tried either.
    if (!spoil(drive.at)) GTEST_SKIP() << "the home could not be made " << name << ": " << std::strerror(errno);
    // The reason differs from home to home, so only the failure itself is checked, followed by
    // what it must leave alone: the runner, the tie, the entry in memory and the one in the file.
    EXPECT_NE(shown(run("remove_folder", R"({"folder":)" + json_text(folder) + "}")), "ok: null");
    EXPECT_TRUE(running(folder));
    auto tie = account::load(folder);
    EXPECT_TRUE(tie && *tie) << "the tie stays while the file lists the folder";
    ASSERT_EQ(configured().size(), 1u);
    FolderStatus s = overview(app).value().folders.at(0);
    EXPECT_TRUE(s.vault) << s.state;
    EXPECT_NE(config::load(config::config_path()).folders.size(), 0u);

    if (name == "read-only") {
      // Has to be writable again before the cleaning below, which would fail on a read-only file
      // system.
      ASSERT_EQ(::mount(nullptr, drive.at.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    }
    // Removing something that isn't there is no error, so these two lines clear up after each of
    // the homes alike.
    fs::remove_all(drive.at / "app.json.tmp");
    fs::remove(drive.at / "filler");
    EXPECT_EQ(shown(run("remove_folder", R"({"folder":)" + json_text(folder) + "}")), "ok: null");
    EXPECT_FALSE(running(folder));
    EXPECT_TRUE(configured().empty());
    auto untied = account::load(folder);
    EXPECT_TRUE(untied && !*untied);
  }
}

// Two programs' states on one home, each with the picture it loaded: no
// change through one undoes a change made through the other.
TEST_F(FolderLife, ChangesThroughTwoStatesOnOneHomeKeepEachOther) {
  std::string a = added("A", "vaults/a");
  // Loaded while only the first folder is configured. The second is added through the other state
  // afterwards, so this picture is out of date from then on.
  AppState other(config::load(config::config_path()), 2);
  other.account.cost = app.account.cost;
  std::string b = added("B", "vaults/b");
  // Saving the picture as it was loaded would drop the second folder from the file. The change has
  // to be made to what the file holds now.
  ASSERT_EQ(call(other, "set_paused", R"({"folder":)" + json_text(a) + R"(,"paused":true})"), Answer("null"));
  ASSERT_EQ(call(other, "set_auto_update", R"({"on":false})"), Answer("null"));
  ASSERT_EQ(run("set_paused", R"({"folder":)" + json_text(b) + R"(,"paused":true})"), Answer("null"));
  config::Config saved = config::load(config::config_path());
  ASSERT_EQ(saved.folders.size(), 2u);
  EXPECT_TRUE(saved.folders[0].paused && saved.folders[1].paused);
  EXPECT_EQ(saved.auto_update, false);
  // This state didn't have the folder when it was loaded, and still has to find and remove it.
  EXPECT_EQ(shown(call(other, "remove_folder", R"({"folder":)" + json_text(b) + "}")), "ok: null");
  // The first folder was paused through the other state only. Going by its own calls, this state
  // would take it as running and pause it; going by the file, it resumes it, as the checks below
  // expect.
  ASSERT_TRUE(pause_or_resume_all(app));
  saved = config::load(config::config_path());
  ASSERT_EQ(saved.folders.size(), 1u);
  EXPECT_EQ(saved.folders[0].path, a);
  EXPECT_FALSE(saved.folders[0].paused);
  // Closes the runners of both states while both still exist; the local one is destroyed at the
  // end of the test, before the fixture's.
  for (AppState* s : {&app, &other}) runner::close(s->runners);
}

TEST_F(FolderCommands, CopyRevealBeforeAnyCopy) {
  EXPECT_EQ(shown(run("copy_reveal", "{}")), "error: nothing was copied");
}

}  // namespace
}  // namespace kr::commands
