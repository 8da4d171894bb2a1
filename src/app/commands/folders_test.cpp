// The storage of the set-up form, the vault-in-use test, creating and finding
// vaults, and the app-setting commands, through the dispatcher.
#include "app/commands/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/test_home.h"
#include "engine/state/state_db.h"
#include "support/env_guard.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::shown;

std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

StorageInput s3_input(std::string bucket, std::string prefix, std::string endpoint = "", std::string region = "",
                      std::string id = "", std::string secret = "") {
  return {StorageInput::S3{std::move(bucket), std::move(prefix), std::move(endpoint), std::move(region), std::move(id),
                           std::move(secret)}};
}
StorageInput folder_input(std::string path) { return {StorageInput::Folder{std::move(path)}}; }

// "location" or "location keys=id:secret", or the error.
std::string target_text(const StorageInput& in) {
  auto t = open_storage(in);
  if (!t) return "error: " + t.error().text();
  return t->location + (t->keys ? " keys=" + t->keys->access_key_id + ":" + t->keys->secret_access_key : "");
}

TEST(OpenStorage, BuildsTheLocationFromTheTrimmedFieldsAndRefusesFieldsThatChangeItsMeaning) {
  const std::string cwd = fs::current_path().string();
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

class FolderCommands : public ::testing::Test {
 protected:
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  AppState app{{}, 2};

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
    app.account.cost = store::crypto::KdfCost{64, 1, 1};
  }
  std::string dir(const std::string& name) {
    fs::create_directories(home.dir() / name);
    return (home.dir() / name).string();
  }
  std::string storage_json(const std::string& path) {
    json::Writer w;
    w.string(path);
    return R"({"kind":"folder","path":)" + w.take() + "}";
  }
  Answer run(std::string_view command, const std::string& args) { return call(app, command, args); }
  std::string app_json() {
    std::ifstream in(home.home() / "app.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // "app.json" cannot be replaced: a folder stands in its place.
  void break_saving() { fs::create_directories(home.home() / "app.json" / "x"); }
};

TEST_F(FolderCommands, FolderVaultLocationComparesFolderLocationsWithoutCaseAndS3ExactlyAndCreatesNothing) {
  std::string folder = dir("Code");
  EXPECT_FALSE(folder_vault_location(folder, "/v"));
  EXPECT_FALSE(fs::exists(config::state_db_path(folder)));
  {
    auto db = state::open(config::state_db_path(folder));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->meta_set("repo_location", "/Vaults/Work"));
  }
  EXPECT_TRUE(folder_vault_location(folder, "/vaults/WORK"));
  EXPECT_FALSE(folder_vault_location(folder, "/vaults/work2"));
  EXPECT_FALSE(folder_vault_location(folder, "/v\u00e4ults/work"));
  {
    auto db = state::open(config::state_db_path(folder));
    ASSERT_TRUE(db->meta_set("repo_location", "s3://b/Work"));
  }
  EXPECT_TRUE(folder_vault_location(folder, "s3://b/Work"));
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/work"));
  std::ofstream(config::state_db_path(folder), std::ios::trunc) << "not a database";
  EXPECT_FALSE(folder_vault_location(folder, "s3://b/Work"));
}

TEST_F(FolderCommands, CreateAndFindAVault) {
  std::string vault = dir("vault");
  EXPECT_EQ(run("vault_exists", R"({"storage":)" + storage_json(vault) + "}"), Answer("false"));
  EXPECT_EQ(shown(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"seven 7"})")),
            "error: use a passphrase of at least 8 characters; it is the only way into the vault");
  EXPECT_FALSE(fs::exists(fs::path(vault) / "config.json"));

  // Characters, not bytes: four two-byte letters are not enough.
  EXPECT_FALSE(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"\u00e4\u00e4\u00e4\u00e4"})"));
  Answer id = run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"})");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 34u);  // a JSON string of 32 hex digits
  EXPECT_EQ(run("vault_exists", R"({"storage":)" + storage_json(vault + "/") + "}"), Answer("true"));
  EXPECT_EQ(shown(run("create_vault", R"({"storage":)" + storage_json(vault) + R"(,"passphrase":"another passphrase"})")),
            "error: a repository already exists there");
  EXPECT_FALSE(fs::exists(home.home() / "app.json"));  // only the storage changed
}

// A fake start at sign-in and update service that record what was asked.
struct FakeAutostart final : Autostart {
  std::vector<bool> applied;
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
  UpdateStatus now;
  UpdateStatus status() override { return now; }
  void check_now() override {}
  AppResult<void> install() override { return std::unexpected(AppError("the installer didn't start")); }
};

TEST_F(FolderCommands, SwitchesAreSavedAndAFailedSaveChangesNothing) {
  EXPECT_EQ(shown(run("update_status", "{}")),
            R"(ok: {"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,"available":null,)"
            R"("notes":"","ready":false,"error":null,"auto":true})");
  EXPECT_EQ(shown(run("update_install", "{}")), "error: no update is ready");
  EXPECT_EQ(run("set_auto_update", R"({"on":false})"), Answer("null"));
  EXPECT_EQ(run("set_autostart", R"({"on":true})"), Answer("null"));  // not installed: only saved
  EXPECT_EQ(app_json(), "{\n  \"folders\": [],\n  \"start_at_login\": true,\n  \"auto_update\": false\n}");

  auto updates = std::make_shared<FakeUpdates>();
  updates->now.current = "0.1.1";
  updates->now.available = "0.2.0";
  app.update = updates;
  EXPECT_EQ(shown(run("update_status", "{}")),
            R"(ok: {"canUpdate":false,"whyNot":null,"current":"0.1.1","checkedMs":null,"checking":false,)"
            R"("available":"0.2.0","notes":"","ready":false,"error":null,"auto":false})");
  EXPECT_EQ(shown(run("update_install", "{}")), "error: the installer didn't start");

  auto autostart = std::make_shared<FakeAutostart>();
  app.autostart = autostart;
  EXPECT_EQ(run("set_autostart", R"({"on":false})"), Answer("null"));
  EXPECT_EQ(autostart->applied, std::vector<bool>{false});
  autostart->failure = "access denied";
  EXPECT_EQ(shown(run("set_autostart", R"({"on":true})")), "error: setting up the start: access denied");
  EXPECT_EQ(app.config.copy().start_at_login, false);

  const config::Config before = app.config.copy();
  fs::remove(home.home() / "app.json");
  break_saving();
  autostart->failure.reset();
  using Pair = std::pair<std::string_view, std::string>;
  for (const auto& [command, args] : {Pair{"set_auto_update", R"({"on":true})"}, Pair{"set_autostart", R"({"on":true})"}}) {
    Answer a = run(command, args);
    EXPECT_FALSE(a) << command;
    if (!a) {
      EXPECT_NE(a.error().find("(os error"), std::string::npos) << a.error();
    }
    EXPECT_EQ(app.config.copy(), before) << command;
  }
  EXPECT_EQ(shown(run("update_status", "{}")).substr(0, 4), "ok: ");
  EXPECT_NE(shown(run("update_status", "{}")).find(R"("auto":false)"), std::string::npos);
}

TEST_F(FolderCommands, CopyRevealBeforeAnyCopy) {
  EXPECT_EQ(shown(run("copy_reveal", "{}")), "error: nothing was copied");
}

}  // namespace
}  // namespace kr::commands
