// Adding a folder on a vault in the local S3 server that tests/servers/s3.sh
// starts, syncing a file into it and removing the folder again; skipped when
// KESTRUNE_S3_ENDPOINT is not set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/connection.h"
#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/test_home.h"
#include "common/hex.h"
#include "common/random.h"
#include "store/backend/storage.h"
#include "support/env_guard.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;

// Drives the vault and folder commands with hand-built JSON against one AppState, then checks
// their effects in the app's config and runners, in the bucket and on disk. The bucket is read
// through a storage handle opened apart from the app, so a pack counts only once it can be listed
// there. Order matters: the second folder must be tried while the first still holds the vault. An
// unset variable reads as empty text, because a std::string cannot be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The result carries its own quotes, so callers paste it straight after a colon and add none.
std::string json_text(const std::string& s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

TEST(FoldersS3, AddedFolderSyncsIntoItsVaultAndRemovingItUntiesIt) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  test::TestHome home;
  test::EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
  AppState app{{}, 2};
  app.account.cost = store::crypto::KdfCost{64, 1, 1};
  const std::string folder = (home.dir() / "Code").string();
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "notes.txt") << "first words";

  // Six random bytes give 12 hex digits, a fresh prefix for each run; without it, a vault left by
  // an earlier run could turn the first vault_exists answer to true.
  const std::string prefix = "folders-" + to_hex(random_array<6>()) + "/work";
  // The prefix goes in as " /folders-.../work/ ", while the location opened further down uses it
  // bare, so packs are found there only if the command trims the spaces and slashes.
  auto storage_of = [&](const std::string& endpoint, const std::string& region) {
    return R"({"kind":"s3","bucket":)" + json_text(env("KESTRUNE_S3_BUCKET")) + R"(,"prefix":)" +
           json_text(" /" + prefix + "/ ") + R"(,"endpoint":)" + json_text(endpoint) + R"(,"region":)" +
           json_text(region) + R"(,"accessKeyId":)" + json_text(env("KESTRUNE_S3_ACCESS_KEY")) +
           R"(,"secretAccessKey":)" + json_text(env("KESTRUNE_S3_SECRET_KEY")) + "}";
  };
  const std::string storage = storage_of(env("KESTRUNE_S3_ENDPOINT"), "");
  // "ok: false" is a successful answer whose value is false; a failed command shows as "error:
  // ..." instead.
  EXPECT_EQ(testing::shown(testing::call(app, "vault_exists", R"({"storage":)" + storage + "}")), "ok: false");
  Answer id = testing::call(app, "create_vault", R"({"storage":)" + storage + R"(,"passphrase":"s3 passphrase"})");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(testing::shown(testing::call(app, "vault_exists", R"({"storage":)" + storage + "}")), "ok: true");
  EXPECT_EQ(testing::shown(testing::call(app, "add_folder",
                                         R"({"folder":)" + json_text(folder) + R"(,"storage":)" + storage +
                                             R"(,"passphrase":"s3 passphrase","deviceName":"desk"})")),
            "ok: null");
  ASSERT_EQ(app.config.copy().folders.size(), 1u);
  EXPECT_TRUE(runner::is_running(app.runners, folder));

  // The file's pack reaches the bucket.
  const std::string location = "s3://" + env("KESTRUNE_S3_BUCKET") + "/" + prefix + "?endpoint=" + env("KESTRUNE_S3_ENDPOINT");
  auto s3 = store::backend::open(location, store::S3Credentials{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")});
  ASSERT_TRUE(s3) << s3.error().display();
  size_t packs = 0;
  // Up to 600 looks with 100 ms pauses, so about a minute plus the listings' own time. A failed
  // listing counts as no packs and is tried again.
  for (int i = 0; i < 600 && packs == 0; ++i) {
    auto listed = (*s3)->list("packs/");
    packs = listed ? listed->size() : 0;
    if (packs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(packs, 0u);

  // The vault written another way is still the vault in use: the default
  // region typed out, the endpoint with a trailing "/".
  const std::string second = (home.dir() / "Other").string();
  fs::create_directories(second);
  for (const std::string& spelled :
       {storage_of(env("KESTRUNE_S3_ENDPOINT"), "us-east-1"), storage_of(env("KESTRUNE_S3_ENDPOINT") + "/", "")}) {
    // The refusal names the folder that already holds the vault, not the one being added.
    EXPECT_EQ(testing::shown(testing::call(app, "add_folder",
                                           R"({"folder":)" + json_text(second) + R"(,"storage":)" + spelled +
                                               R"(,"passphrase":"s3 passphrase","deviceName":"desk"})")),
              "error: " + folder +
                  " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as another "
                  "folder\" to give this one its own vault beside it.")
        << spelled;
  }
  EXPECT_EQ(app.config.copy().folders.size(), 1u);

  // The folder was added without the trailing "/", so removal has to match both spellings.
  EXPECT_EQ(testing::shown(testing::call(app, "remove_folder", R"({"folder":)" + json_text(folder + "/") + "}")), "ok: null");
  EXPECT_FALSE(runner::is_running(app.runners, folder));
  EXPECT_TRUE(app.config.copy().folders.empty());
  // Two layers: the load itself must succeed, and what it yields must be empty, meaning no
  // connection is left for the folder.
  auto conn = account::load(folder);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(*conn);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "notes.txt"));
}

}  // namespace
}  // namespace kr::commands
