// Tying a folder to a vault in the local S3 server that tests/servers/s3.sh
// starts; skipped when KESTRUNE_S3_ENDPOINT is not set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/connection.h"
#include "account/secrets.h"
#include "common/hex.h"
#include "common/random.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::account {
namespace {

// getenv returns null for an unset variable, and building a std::string from null is undefined.
// Here unset and set-to-empty both come back as "", which the skip check relies on.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Lets one EXPECT_EQ check both that a call failed and why: an unexpected success reads as
// "succeeded" and so mismatches the wanted error.
std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

TEST(AccountS3, ConnectLoadAndChangeThePassphraseWithTheSavedKeyPair) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  test::TempDir tmp;
  test::EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  std::string folder = (tmp / "folder").string();
  std::filesystem::create_directories(folder);

  // Six random bytes give a 12-digit hex prefix, so runs against the same bucket do not meet. On a
  // reused prefix the first create_vault would find a repository already there.
  auto target = normalize_location("s3://" + env("KESTRUNE_S3_BUCKET") + "/account-" + to_hex(random_array<6>()) +
                                       "/vault?endpoint=" + env("KESTRUNE_S3_ENDPOINT"),
                                   store::S3Credentials{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")});
  ASSERT_TRUE(target) << error_text(target);
  Seams cheap{{}, store::crypto::KdfCost{64, 1, 1}};
  auto vault_id = create_vault(*target, "s3 passphrase", cheap);
  ASSERT_TRUE(vault_id) << error_text(vault_id);
  EXPECT_EQ(error_text(create_vault(*target, "s3 passphrase", cheap)), "a repository already exists there");

  // Tried before the right passphrase on the same folder, so a failed connect must not leave the
  // folder tied.
  EXPECT_EQ(error_text(connect(folder, *target, Credential::passphrase("not the one"), "desk")), "wrong passphrase");
  auto tied = connect(folder, *target, Credential::passphrase("s3 passphrase"), "desk");
  ASSERT_TRUE(tied) << error_text(tied);
  EXPECT_EQ(*tied, *vault_id);

  // The key pair is saved with the master key: the load needs nothing else.
  auto secrets = Secrets::load(secrets_path(folder));
  ASSERT_TRUE(secrets) << error_text(secrets);
  EXPECT_EQ(secrets->storage_credentials()->access_key_id, env("KESTRUNE_S3_ACCESS_KEY"));
  auto conn = load(folder);
  // Two layers: the result says whether loading worked, the optional inside whether the folder is
  // tied.
  ASSERT_TRUE(conn && *conn) << error_text(conn);
  EXPECT_EQ((*conn)->vault->repo_id, *vault_id);
  EXPECT_EQ((*conn)->location, target->location);
  auto devices = (*conn)->vault->devices();
  // Exactly one device, though connect ran twice with the name "desk": the failed attempt must not
  // register one.
  ASSERT_TRUE(devices && devices->size() == 1u);
  EXPECT_EQ((*devices)[0].second.name, "desk");

  ASSERT_TRUE(change_passphrase(folder, "new s3 passphrase", cheap));
  // Unlocks through the target, not the folder, so the vault itself must accept the new
  // passphrase.
  EXPECT_TRUE(unlock(*target, Credential::passphrase("new s3 passphrase")));
  auto key = recovery_key(folder);
  ASSERT_TRUE(key);
  EXPECT_TRUE(unlock(*target, Credential::recovery_key(*key)));
  ASSERT_TRUE(disconnect(folder));
  EXPECT_EQ(load(folder).value(), std::nullopt);
}

}  // namespace
}  // namespace kr::account
