/*
 * Exercises the account functions end to end against vaults kept in plain directories under a
 * temporary folder. A tie between a folder and a vault shows up in three places, and the tests
 * compare them after each step: the meta values in the folder's state database, the sealed secrets
 * file, and the device records inside the vault. The fixture points the data directory into the
 * temporary folder and fixes the computer name, then offers helpers that make a vault, read a meta
 * value and list a vault's devices. Failure cases check what is left behind as well as the error
 * text.
 */
#include "account/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "account/recovery.h"
#include "account/secrets.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "platform/data_protection.h"
#include "store/backend/folder_storage.h"
#include "support/hooked_storage.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::account {
namespace {

namespace fs = std::filesystem;

// A low key-derivation cost, handed through Seams to the calls that set a passphrase, so that
// making a vault or changing its passphrase takes little time here.
const store::crypto::KdfCost kCheap{64, 1, 1};

// A success reads "succeeded", so comparing the result with an expected error text also fails, and
// legibly, when the call wrongly goes through.
std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

class AccountTest : public ::testing::Test {
 protected:
  // Declared first because folder is built from it, and because members are destroyed in reverse
  // order, which makes the temporary directory the last of them to go.
  test::TempDir tmp;
  test::EnvGuard data{"XDG_DATA_HOME"};
  test::EnvGuard computer{"COMPUTERNAME"};
  std::string folder = (tmp / "folder").string();
  // The opener is left empty and only the cost is set. Tests that count storage openings fill in
  // the first member instead.
  Seams cheap{{}, kCheap};

  // COMPUTERNAME is the first candidate for a default device name, so fixing it makes that name
  // the same on any host. The last argument of setenv, 1, replaces a value that is already set.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("COMPUTERNAME", "test-computer", 1);
    // connect refuses a path that isn't an existing folder, so this must be there before a test
    // starts.
    fs::create_directories(folder);
  }

  // Makes the directory too, so a test may call it again for the same name: create_directories
  // accepts one that exists. A folder vault needs no storage keys, hence the nullopt.
  VaultTarget target(const std::string& name) {
    fs::create_directories(tmp / name);
    return VaultTarget{(tmp / name).string(), std::nullopt};
  }
  // Returns the new vault's id. The ASSERT macros need a void function, so a failure is recorded
  // with EXPECT and an empty id is returned.
  std::string make_vault(const std::string& name, const std::string& passphrase = "first passphrase") {
    auto id = create_vault(target(name), passphrase, cheap);
    EXPECT_TRUE(id) << error_text(id);
    return id ? *id : "";
  }
  // Opens the database anew on each call, so the answer is what an earlier call stored, and
  // nullopt means that the key isn't set.
  std::optional<std::string> meta(const std::string& key) {
    auto db = state::open(engine::state_db_path(folder));
    return db->meta_get(key).value();
  }
  // Reads the records from the vault, not from the folder's own state. After a passphrase change
  // the new passphrase has to be passed, as the default no longer unlocks.
  std::vector<std::pair<std::string, store::DeviceInfo>> devices_of(const std::string& name,
                                                                     const std::string& passphrase = "first passphrase") {
    auto v = unlock(target(name), Credential::passphrase(passphrase));
    if (!v) {
      ADD_FAILURE() << error_text(v);
      return {};
    }
    return v->devices().value();
  }
};

// What a load in a fresh process sees: "id|name|location|vault id" or the error.
std::string load_in_child(const std::string& folder) {
  // The child runs load and sends one line back through this pipe. fork copies the environment, so
  // the child looks in the same data directory, and it leaves with _exit so that the parent's exit
  // handlers and buffered output don't run a second time.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Three outcomes to tell apart: an error, a success holding nothing (the folder isn't tied),
    // and a success holding a connection.
    auto c = load(folder);
    std::string out = !c ? c.error().text()
                      : !*c ? "none"
                            : (*c)->device_id + "|" + (*c)->device_name + "|" + (*c)->location + "|" + (*c)->vault->repo_id;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // read returns 0 only when no write end is open, which is why the parent closed its own copy
  // first. Emptying the pipe before waitpid also keeps a child with much output from blocking
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Collects the child so that no zombie stays. Its status isn't examined; the caller judges by
  // the text alone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// Keeps the nine permission bits and drops the file type: a regular file's 0100600 becomes 0600.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Takes one folder through tie, reload, passphrase change, untie and a second tie. The device id
// has to survive the untie, or the second tie would add another record to the vault.
TEST_F(AccountTest, ConnectLoadChangePassphraseUntieAndTieAgain) {
  std::string vault_id = make_vault("vault");
  auto tied = connect(folder, target("vault"), Credential::passphrase("first passphrase"), "desk");
  ASSERT_TRUE(tied) << error_text(tied);
  // connect reports the id of the vault it joined, the same one that create_vault gave.
  EXPECT_EQ(*tied, vault_id);

  std::string device_id = meta("device_id").value();
  // 8 random bytes written as hexadecimal digits.
  EXPECT_EQ(device_id.size(), 16u);
  EXPECT_EQ(meta("device_name"), "desk");
  EXPECT_EQ(meta("repo_location"), target("vault").location);
  // Both files must be closed to other users: one is the sealed master key, the other the key that
  // protects it.
  EXPECT_EQ(mode_of(secrets_path(folder)), 0600u);
  EXPECT_EQ(mode_of(platform::protection_key_path()), 0600u);
  auto devices = devices_of("vault");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].first, device_id);
  EXPECT_EQ(devices[0].second.name, "desk");

  // Another process finds the tie with the saved key alone.
  EXPECT_EQ(load_in_child(folder), device_id + "|desk|" + target("vault").location + "|" + vault_id);
  // The same load in this process, to check what the engine is handed: link() carries the opened
  // vault together with this folder's device id.
  auto conn = load(folder);
  ASSERT_TRUE(conn && *conn) << error_text(conn);
  engine::EngineOptions options;
  options.vault = (*conn)->link();
  EXPECT_EQ(options.vault->vault->repo_id, vault_id);
  EXPECT_EQ(options.vault->device_id, device_id);

  // The saved key proves access: no old passphrase is asked.
  ASSERT_TRUE(change_passphrase(folder, "second passphrase", cheap));
  // unlock works on the vault alone, so these two lines test the passphrase without the folder's
  // saved key taking part.
  EXPECT_TRUE(unlock(target("vault"), Credential::passphrase("second passphrase")));
  EXPECT_EQ(error_text(unlock(target("vault"), Credential::passphrase("first passphrase"))), "wrong passphrase");
  EXPECT_TRUE(load(folder).value());  // the master key stays

  // Untying removes the secrets file and makes load report no tie, but leaves device_id in the
  // state database for a later tie.
  ASSERT_TRUE(disconnect(folder));
  EXPECT_FALSE(fs::exists(secrets_path(folder)));
  EXPECT_EQ(load_in_child(folder), "none");
  EXPECT_EQ(meta("device_id"), device_id);
  ASSERT_TRUE(disconnect(folder));  // untied already: nothing to do

  // Tied again without a name: the same id, the default name.
  ASSERT_TRUE(connect(folder, target("vault"), Credential::passphrase("second passphrase"), std::nullopt));
  EXPECT_EQ(meta("device_id"), device_id);
  // With no name given, the earlier "desk" isn't kept: the name comes from COMPUTERNAME as SetUp
  // left it.
  EXPECT_EQ(meta("device_name"), "test-computer");
  // Still one record, since the second tie wrote under the same id.
  EXPECT_EQ(devices_of("vault", "second passphrase").size(), 1u);
}

// Separates errors found in the key's text from those found in the vault by counting how often the
// storage is opened.
TEST_F(AccountTest, RecoveryKeyOpensItsVaultAndATypoNeverReachesTheStorage) {
  make_vault("vault");
  make_vault("other");
  ASSERT_TRUE(connect(folder, target("vault"), Credential::passphrase("first passphrase"), "desk"));
  auto key = recovery_key(folder);
  ASSERT_TRUE(key) << error_text(key);
  // 55 key characters and 10 hyphens between the 11 groups.
  EXPECT_EQ(key->size(), 65u);
  EXPECT_EQ(recovery::parse(*key)->bytes, load(folder).value()->vault->master_key.bytes);

  int opened = 0;
  // Counts, then opens the real backend, so the calls behave as usual apart from the counter.
  Seams recording{[&](const VaultTarget& t) -> AppResult<std::unique_ptr<store::Storage>> {
                    ++opened;
                    return open_backend(t);
                  },
                  kCheap};
  std::string typo = *key;
  // Index 3 lies in the first group, so it is a key character and no hyphen. An 'A' turns into 'B'
  // and anything else into 'A', which makes the text differ in each case.
  typo[3] = typo[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_text(unlock(target("vault"), Credential::recovery_key(typo), recording)),
            "that recovery key has a typo in it: check it against the one you saved");
  // The letters before the "?" can all occur in a key once upper-cased (the "o" reads as 0) and
  // hyphens are skipped, so "?" is the first character refused.
  EXPECT_EQ(error_text(unlock(target("vault"), Credential::recovery_key("not-a-key?"), recording)),
            "that isn't a recovery key: it has \"?\" in it");
  EXPECT_EQ(opened, 0);
  // This key is well formed, so the mismatch can only show once the vault has been opened: the
  // counter goes from 0 to 1.
  EXPECT_EQ(error_text(unlock(target("other"), Credential::recovery_key(*key), recording)),
            "that recovery key is for another vault");
  EXPECT_EQ(opened, 1);

  // A second folder joins with the recovery key typed loosely.
  std::string second = (tmp / "second").string();
  fs::create_directories(second);
  std::string loose = *key;
  // Hyphens become spaces and letters lower case. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (char& c : loose) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto joined = connect(second, target("vault"), Credential::recovery_key(loose), "laptop");
  ASSERT_TRUE(joined) << error_text(joined);
  // The second folder has its own state database and so its own device id, which gives the vault
  // two records.
  EXPECT_EQ(devices_of("vault").size(), 2u);
}

// Makes connect fail at two points, at the unlock and after the device record was written, and
// checks that the folder and both vaults end up as they were.
TEST_F(AccountTest, AFailedTieLeavesTheEarlierTieAndNoDeviceRecord) {
  std::string a = make_vault("a");
  make_vault("b", "b passphrase");
  ASSERT_TRUE(connect(folder, target("a"), Credential::passphrase("first passphrase"), "one"));
  // The sealed bytes as they lie on disk, compared again after the failed attempts.
  std::string secrets_before = test::read_text(secrets_path(folder));

  // Refused at the unlock: nothing local is touched.
  EXPECT_EQ(error_text(connect(folder, target("b"), Credential::passphrase("wrong one"), "two")), "wrong passphrase");

  // Refused after the device was registered: saving the secrets fails while
  // the key file is replaced by a link.
  std::string key_file = platform::protection_key_path();
  // The link leads to the very same key, so what fails below is the use of a link, not a missing
  // or different key.
  fs::rename(key_file, key_file + ".kept");
  fs::create_symlink(key_file + ".kept", key_file);
  // The right passphrase for b, so this attempt gets past the unlock and fails later, while the
  // secrets are being sealed.
  auto to_b = connect(folder, target("b"), Credential::passphrase("b passphrase"), "two");
  EXPECT_NE(error_text(to_b).find("data protection failed"), std::string::npos) << error_text(to_b);
  // Here a already holds a record for this device. Undoing the attempt has to bring back the name
  // "one"; simply removing the record would lose the earlier tie.
  auto again_a = connect(folder, target("a"), Credential::passphrase("first passphrase"), "renamed");
  EXPECT_FALSE(again_a);
  // The real key file must be back before load, which needs it to open the saved secrets.
  fs::remove(key_file);
  fs::rename(key_file + ".kept", key_file);

  EXPECT_EQ(test::read_text(secrets_path(folder)), secrets_before);
  EXPECT_EQ(meta("repo_location"), target("a").location);
  EXPECT_EQ(meta("device_name"), "one");
  auto conn = load(folder);
  ASSERT_TRUE(conn && *conn) << error_text(conn);
  EXPECT_EQ((*conn)->vault->repo_id, a);
  // No record in b; a's record is the one written before.
  auto b_vault = unlock(target("b"), Credential::passphrase("b passphrase"));
  EXPECT_TRUE(b_vault->devices().value().empty());
  auto a_devices = devices_of("a");
  ASSERT_EQ(a_devices.size(), 1u);
  EXPECT_EQ(a_devices[0].second.name, "one");

  // A folder tied for the first time keeps no id from a failed attempt.
  std::string fresh = (tmp / "fresh").string();
  fs::create_directories(fresh);
  // The same trick for a folder without an earlier tie: there is no old state to return to, so
  // neither an id nor a secrets file may remain.
  fs::rename(key_file, key_file + ".kept");
  fs::create_symlink(key_file + ".kept", key_file);
  EXPECT_FALSE(connect(fresh, target("b"), Credential::passphrase("b passphrase"), std::nullopt));
  fs::remove(key_file);
  fs::rename(key_file + ".kept", key_file);
  EXPECT_EQ(load(fresh).value(), std::nullopt);
  EXPECT_EQ(state::open(engine::state_db_path(fresh))->meta_get("device_id").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(secrets_path(fresh)));
  EXPECT_TRUE(b_vault->devices().value().empty());
}

// The saved location decides whether a folder counts as tied. Without it load finds nothing, even
// beside a good secrets file; with it, a missing id or key is an error. Each case damages one
// thing and is undone before it could hide the next.
TEST_F(AccountTest, LoadFindsNoTieOrReportsWhatIsMissing) {
  // Never synced: none, and nothing is created.
  EXPECT_EQ(load(folder).value(), std::nullopt);
  // Even the directory that would hold the database is absent, so asking about a folder leaves no
  // trace.
  EXPECT_FALSE(fs::exists(fs::path(engine::state_db_path(folder)).parent_path()));

  std::string vault_id = make_vault("vault");
  ASSERT_TRUE(connect(folder, target("vault"), Credential::passphrase("first passphrase"), "desk"));
  std::string secrets_file = secrets_path(folder);
  std::string sealed = test::read_text(secrets_file);
  // nullopt deletes the key. An ASSERT inside the lambda leaves only the lambda, not the test.
  auto set_meta = [&](const std::string& key, const std::optional<std::string>& value) {
    auto db = state::open(engine::state_db_path(folder));
    ASSERT_TRUE(value ? db->meta_set(key, *value) : db->meta_delete(key));
  };

  set_meta("device_name", std::nullopt);
  std::string id = meta("device_id").value();
  // A missing name is no error: the id stands in for it.
  EXPECT_EQ(load(folder).value()->device_name, id);

  set_meta("device_id", std::nullopt);
  EXPECT_EQ(error_text(load(folder)), "connected, but no device id; connect the folder again");
  set_meta("device_id", id);

  fs::remove(secrets_file);
  // The context added by Secrets::load comes first and the system's own error last.
  EXPECT_EQ(error_text(load(folder)),
            "no saved key at " + secrets_file + "; connect the folder first: No such file or directory (os error 2)");

  // A key that decodes well but isn't this vault's, so the failure moves from reading the file to
  // unlocking.
  ASSERT_TRUE(Secrets::make(store::crypto::MasterKey{}, std::nullopt).save(secrets_file));
  EXPECT_EQ(error_text(load(folder)), "opening " + target("vault").location + " with the saved key: wrong passphrase");

  Secrets damaged;
  // Three digits: an odd length gets past the length check and is reported by the hexadecimal
  // decoder. "abcd" would give "Invalid string length" instead.
  damaged.master_key = "abc";
  ASSERT_TRUE(damaged.save(secrets_file));
  EXPECT_EQ(error_text(load(folder)), "saved master key is damaged: Odd number of digits");

  test::write_text(secrets_file, sealed);
  // The sealed file is whole again, yet without a location the folder counts as untied; putting
  // the location back is enough to load it.
  set_meta("repo_location", std::nullopt);
  EXPECT_EQ(load(folder).value(), std::nullopt);
  set_meta("repo_location", target("vault").location);
  EXPECT_EQ(load(folder).value()->vault->repo_id, vault_id);
}

// The minimum of 8 counts characters, not bytes, and is checked before the storage is opened or
// the tie is looked up.
TEST_F(AccountTest, PassphraseLengthAndUntiedFolders) {
  int opened = 0;
  Seams recording{[&](const VaultTarget& t) -> AppResult<std::unique_ptr<store::Storage>> {
                    ++opened;
                    return open_backend(t);
                  },
                  kCheap};
  const std::string too_short_create = "use a passphrase of at least 8 characters; it is the only way into the vault";
  EXPECT_EQ(error_text(create_vault(target("v"), "7 chars", recording)), too_short_create);
  // Four two-byte characters make 8 bytes but only 4 characters, so this is refused; eight of them
  // pass below.
  EXPECT_EQ(error_text(create_vault(target("v"), "\u00e9\u00e9\u00e9\u00e9", recording)), too_short_create);  // 8 bytes
  EXPECT_EQ(opened, 0);
  auto made = create_vault(target("v"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", recording);
  EXPECT_TRUE(made) << error_text(made);
  EXPECT_EQ(error_text(create_vault(target("v"), "long enough", recording)), "a repository already exists there");

  // The folder isn't tied either, so this text shows that the length is checked first.
  EXPECT_EQ(error_text(change_passphrase(folder, "short", cheap)), "use a passphrase of at least 8 characters");
  const std::string untied = folder + " isn't syncing with a vault";
  EXPECT_EQ(error_text(change_passphrase(folder, "long enough", cheap)), untied);
  EXPECT_EQ(error_text(recovery_key(folder)), untied);
  EXPECT_EQ(error_text(rename_device(folder, "x")), untied);
}

// rename_device changes the vault's record before the local name, so a refused write leaves the
// local name as it was.
TEST_F(AccountTest, RenameWritesTheVaultFirst) {
  make_vault("vault");
  ASSERT_TRUE(connect(folder, target("vault"), Credential::passphrase("first passphrase"), "desk"));
  int64_t registered = devices_of("vault")[0].second.registered_ms;
  // The surrounding spaces must come back unchanged in both places: names aren't trimmed.
  ASSERT_TRUE(rename_device(folder, " new name "));
  EXPECT_EQ(meta("device_name"), " new name ");
  auto devices = devices_of("vault");
  EXPECT_EQ(devices[0].second.name, " new name ");
  // Only the name in the record is replaced; the time of registration is carried over.
  EXPECT_EQ(devices[0].second.registered_ms, registered);

  // The vault refuses the write: the local name stays.
  fs::rename(tmp / "vault/devices", tmp / "vault/devices.away");
  // With a plain file named "devices", no record can be written below that path.
  test::write_text(tmp / "vault/devices", "a file where the folder was");
  EXPECT_FALSE(rename_device(folder, "later"));
  EXPECT_EQ(meta("device_name"), " new name ");
}

// normalize_location turns what a user typed into an absolute form, while open_backend and connect
// expect that form and refuse a relative folder.
TEST_F(AccountTest, LocationsAreNormalizedAndRelativeFoldersRefused) {
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string input, location_or_error;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/pre?region=eu-west-1", "s3://bucket/pre?region=eu-west-1"},
      {"S3://bucket", cwd + "/S3:/bucket"},
      {"file://", "cannot make an empty path absolute"},
      {"", "cannot make an empty path absolute"},
      {"file:///srv/vault", "/srv/vault"},
      {"/srv/./vault/", "/srv/vault"},
      {"rel/../vault", cwd + "/vault"},
  };
  // The keys are passed along with each accepted location, folder paths included.
  store::S3Credentials keys{"AKID", "SECRET"};
  for (const Case& c : cases) {
    auto t = normalize_location(c.input, keys);
    EXPECT_EQ(t ? t->location : t.error().text(), c.location_or_error) << c.input;
    if (t) {
      EXPECT_EQ(t->keys->access_key_id, "AKID");
    }
  }

  const std::vector<Case> refused = {
      {"C:\\Users\\me\\vault", "C:\\Users\\me\\vault is not an absolute folder path"},
      {"file://vault", "vault is not an absolute folder path"},
      {"file://", "cannot make an empty path absolute"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(error_text(open_backend({c.input, std::nullopt})), c.location_or_error);
    EXPECT_EQ(error_text(connect(folder, {c.input, std::nullopt}, Credential::passphrase("whatever x"), "n")),
              c.location_or_error);
  }
  // The refusals came before connect made a state database for the folder.
  EXPECT_FALSE(fs::exists(engine::state_db_path(folder)));

  // No vault was ever created in "v", so getting this text shows that the folder is checked before
  // the vault.
  EXPECT_EQ(error_text(connect(folder + "/missing", target("v"), Credential::passphrase("whatever x"), "n")),
            folder + "/missing is not a folder");
  test::write_text(tmp / "a-file", "x");
  EXPECT_EQ(error_text(connect((tmp / "a-file").string(), target("v"), Credential::passphrase("whatever x"), "n")),
            (tmp / "a-file").string() + " is not a folder");
}

}  // namespace
}  // namespace kr::account
