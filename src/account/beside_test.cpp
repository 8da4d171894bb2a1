/*
 * Checks the naming and key rules of vaults that sit beside one another, first on plain strings
 * and then on real folders in a temporary directory. The string tests feed tables of locations to
 * the naming functions and to lies_beside, so the names produced and the check that accepts them
 * are held to the same rules. The fixture creates one vault, ties one folder to it and lets each
 * test add further vaults next to it. Those tests then follow the shared master key through
 * joining, listing and a change of passphrase.
 */
#include "account/beside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/secrets.h"
#include "store/repo/vault.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::account {
namespace {

namespace fs = std::filesystem;

// Handed over through Seams, so that keys wrapped in these tests use this cost instead of
// kDefaultCost.
const store::crypto::KdfCost kCheap{64, 1, 1};
constexpr std::string_view kPass = "family passphrase";

// A call that succeeds yields "succeeded", so comparing with an expected message fails readably
// instead of reading an error that is not there.
std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

TEST(VaultNames, NamesSlugsSiblingsAndParents) {
  // The name is the last path part, without query or trailing separators. A bucket root falls back
  // to the bucket name, and with no bucket either the name is empty.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"s3://b/vaults/work?region=eu-west-1", "work"},
      {"s3://b", "b"},
      {"s3://b/", "b"},
      {"s3://?endpoint=x", ""},
      {"/srv/vaults/work/", "work"},
      {"/srv/vaults/work\\", "work"},
  };
  for (const auto& [location, name] : names) EXPECT_EQ(vault_name(location), name) << location;

  // Every run of characters outside ASCII letters and digits becomes one hyphen, and hyphens at
  // the ends go: "a/../b" gives "a-b", and the umlauts in the fourth row leave "n-code". A name
  // with nothing left becomes "folder", so the result is not empty.
  const std::pair<std::string_view, std::string_view> slugs[] = {
      {"  My Photos!\u00a0", "my-photos"}, {"---", "folder"}, {"", "folder"},
      {"\u00dcn\u00efcode", "n-code"},       {"a/../b", "a-b"}, {"Holiday 2024", "holiday-2024"},
  };
  for (const auto& [name, s] : slugs) EXPECT_EQ(slug(name), s) << name;

  struct Sibling {
    std::string_view location, name, sibling;
  };
  // S3 siblings append the slug to the last key part and keep the query behind it; at a bucket
  // root the slug is the whole key. Folder siblings keep the typed name in parentheses, trimmed
  // and with separators turned into hyphens.
  const Sibling siblings[] = {
      {"s3://b/vaults/work?endpoint=http://h:9&region=r", "Holiday 2024",
       "s3://b/vaults/work-holiday-2024?endpoint=http://h:9&region=r"},
      {"s3://b/vaults/work/", "x", "s3://b/vaults/work-x"},
      {"s3://b", "Holiday 2024", "s3://b/holiday-2024"},
      {"s3://b?region=r", "../up", "s3://b/up?region=r"},
      {"/srv/vaults/work/", " Holiday 2024 ", "/srv/vaults/work (Holiday 2024)"},
      // A name never leaves the parent folder.
      {"/srv/vaults/work", "../../etc", "/srv/vaults/work (..-..-etc)"},
      {"/srv/vaults/work", "a/b\\c\n", "/srv/vaults/work (a-b-c)"},
      {"/srv/vaults/work", " ", "/srv/vaults/work (folder)"},
  };
  for (const auto& s : siblings) {
    EXPECT_EQ(sibling_location(s.location, s.name), s.sibling) << s.location << " + " << s.name;
    // Each generated location must also pass the check, or a vault could be created under a name
    // that lies_beside then rejects.
    EXPECT_TRUE(lies_beside(s.location, s.sibling)) << s.sibling;
  }

  // A bucket root and "/" are their own parents, so walking upwards stops there.
  const std::pair<std::string_view, std::string_view> parents[] = {
      {"s3://b/vaults/work?region=r", "s3://b/vaults?region=r"},
      {"s3://b/work/", "s3://b"},
      {"s3://b", "s3://b"},
      {"/srv/vaults/work", "/srv/vaults"},
      {"/work", "/"},
      {"/", "/"},
  };
  for (const auto& [location, parent] : parents) EXPECT_EQ(parent_location(location), parent) << location;

  // Only a direct child of the same parent counts: not the vault itself, its parent, anything
  // deeper, a ".." or a spelling with a trailing slash.
  const std::pair<std::string_view, bool> beside_work[] = {
      {"/srv/vaults/other", true},   {"/srv/vaults/work", false},  {"/srv/vaults", false},
      {"/srv/vaults/a/b", false},    {"/srv/vaults/..", false},    {"/srv/vaults/other/", false},
      {"/srv/other/x", false},       {"s3://b/vaults/x", false},
  };
  for (const auto& [candidate, beside] : beside_work)
    EXPECT_EQ(lies_beside("/srv/vaults/work", candidate), beside) << candidate;
  // The query has to match as well, since a different region or endpoint names a different
  // storage.
  EXPECT_TRUE(lies_beside("s3://b/v/work?region=r", "s3://b/v/x?region=r"));
  EXPECT_FALSE(lies_beside("s3://b/v/work?region=r", "s3://b/v/x?region=other"));
  EXPECT_FALSE(lies_beside("s3://b/v/work", "s3://b/v/x/y"));
  // Beside a vault at a bucket's root, the names of its own objects are its
  // keys, never another vault.
  for (std::string_view own : {"journal", "index", "devices", "keys", "packs", "gc", "settings"})
    EXPECT_FALSE(lies_beside("s3://b?region=r", "s3://b/" + std::string(own) + "?region=r")) << own;
  // Only the exact object names are reserved, and only at the bucket's root: a longer name passes,
  // and so does "journal" next to a vault that has a key prefix of its own.
  EXPECT_TRUE(lies_beside("s3://b?region=r", "s3://b/journal-2026?region=r"));
  EXPECT_TRUE(lies_beside("s3://b/notes?region=r", "s3://b/journal?region=r"));
}

class BesideTest : public ::testing::Test {
 protected:
  // Has to stay the first member: vaults and from are built from it, and members are initialized
  // in declaration order.
  test::TempDir tmp;
  test::EnvGuard data{"XDG_DATA_HOME"};
  // The empty first seam means that storages are opened by open_backend.
  Seams cheap{{}, kCheap};
  std::string vaults = (tmp / "vaults").string();
  std::string from = (tmp / "work").string();

  // The variable must be set before connect runs, because the folder's state database is placed
  // under the application data folder.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    fs::create_directories(from);
    ASSERT_TRUE(create_vault(target("work"), kPass, cheap));
    // create_vault ties no folder, so the tie is a second step. connect uses its seams only to
    // open the storage, so the cheap cost would change nothing here.
    auto tied = connect(from, target("work"), Credential::passphrase(kPass), "desk");
    ASSERT_TRUE(tied) << error_text(tied);
  }
  // Makes an empty folder only; a test that wants a vault in it calls create_vault on the result.
  VaultTarget target(const std::string& name) {
    fs::create_directories(fs::path(vaults) / name);
    return VaultTarget{vaults + "/" + name, std::nullopt};
  }
  std::string new_folder(const std::string& name) {
    fs::create_directories(tmp / name);
    return (tmp / name).string();
  }
};

TEST_F(BesideTest, ANewVaultBesideSharesTheKeyAndThePassphrase) {
  auto probe = vault_beside(from, "Holiday 2024");
  ASSERT_TRUE(probe) << error_text(probe);
  EXPECT_EQ(probe->target.location, vaults + "/work (Holiday 2024)");
  EXPECT_FALSE(probe->exists);

  std::string holiday = new_folder("holiday");
  // Refused before anything is created.
  EXPECT_EQ(error_text(join_with_passphrase(*probe, from, holiday, "", "desk", cheap)), "enter the vault passphrase");
  EXPECT_EQ(error_text(join_with_passphrase(*probe, from, holiday, "not it at all", "desk", cheap)),
            "that isn't the passphrase of " + from + "'s vault");
  EXPECT_FALSE(fs::exists(fs::path(probe->target.location) / "config.json"));

  auto id = join_with_passphrase(*probe, from, holiday, std::string(kPass), "desk", cheap);
  ASSERT_TRUE(id) << error_text(id);
  auto conn = load(holiday);
  // Two things are checked: that loading worked, and that the folder is tied at all.
  ASSERT_TRUE(conn && *conn) << error_text(conn);
  EXPECT_EQ((*conn)->vault->repo_id, *id);
  EXPECT_EQ((*conn)->location, probe->target.location);
  // Unlocking by passphrase goes around the saved key, which shows that the new vault carries its
  // own wrapped copy.
  EXPECT_TRUE(unlock(VaultTarget{probe->target.location, {}}, Credential::passphrase(kPass)));
  auto own = load(from);
  EXPECT_EQ((*own)->vault->master_key.bytes, (*conn)->vault->master_key.bytes);

  // Found again, the vault is there: a wrong passphrase no longer matters.
  auto again = vault_beside(from, "holiday 2024 ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->target.location, vaults + "/work (holiday 2024)");  // the name as typed, in another folder
  // probe_vault takes the exact location instead of deriving one from a name, so it reaches the
  // vault made above.
  auto existing = probe_vault(from, probe->target.location);
  ASSERT_TRUE(existing && existing->exists);
  std::string second = new_folder("second");
  EXPECT_TRUE(join_with_passphrase(*existing, from, second, "wrong", std::nullopt, cheap));
}

TEST_F(BesideTest, ListsTheOtherVaultsTheSavedKeyOpensInListingOrder) {
  std::string a = new_folder("a"), c = new_folder("c");
  // Joined in the order c, a, while the list below expects a before c: the order comes from the
  // listing, not from creation.
  ASSERT_TRUE(join_with_passphrase(vault_beside(from, "c").value(), from, c, std::string(kPass), {}, cheap));
  ASSERT_TRUE(join_with_passphrase(vault_beside(from, "a").value(), from, a, std::string(kPass), {}, cheap));
  target("b plain folder");                                           // no vault in it
  ASSERT_TRUE(create_vault(target("d other key"), kPass, cheap));      // another master key
  // A plain file among the vaults must be skipped without failing the whole listing.
  std::ofstream(vaults + "/a file") << "x";

  auto listed = vaults_beside(from);
  ASSERT_TRUE(listed) << error_text(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{vaults + "/work (a)", vaults + "/work (c)"}));

  // A vault made with another key is refused with its own words.
  std::string other = new_folder("other");
  // The probe only reports that a vault exists. Its different master key shows at the join, which
  // fails although the passphrase is the right one.
  auto probe = probe_vault(from, vaults + "/d other key");
  ASSERT_TRUE(probe && probe->exists);
  EXPECT_EQ(error_text(join_with_passphrase(*probe, from, other, std::string(kPass), {}, cheap)),
            vaults + "/d other key holds a vault made with another key: add it with its own passphrase instead");

  std::string untied = new_folder("untied");
  EXPECT_EQ(error_text(vaults_beside(untied)), untied + " isn't syncing with a vault");
  EXPECT_EQ(error_text(vault_beside(untied, "x")), untied + " isn't syncing with a vault");
}

// The vaults beside share the master key: a new passphrase that changed one
// of them only would leave the old one opening the other and, through the
// same key, this one.
TEST_F(BesideTest, ANewPassphraseOpensEveryVaultBesideAndTheOldOneNone) {
  const std::string holiday = new_folder("holiday"), old_pass(kPass), new_pass = "a passphrase anew";
  auto probe = vault_beside(from, "Holiday");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(join_with_passphrase(*probe, from, holiday, old_pass, "desk", cheap));
  const VaultTarget work{vaults + "/work", {}}, beside{probe->target.location, {}};

  // A vault beside that cannot be reached: nothing changes.
  Seams unreachable = cheap;
  // Fails for the vault beside only. change_passphrase opens the vaults beside before it changes
  // any, so the old passphrase must still open the folder's own vault afterwards.
  unreachable.open_storage = [&](const VaultTarget& t) -> AppResult<std::unique_ptr<store::Storage>> {
    if (t.location == beside.location) return std::unexpected(AppError("the drive is not there"));
    return open_backend(t);
  };
  EXPECT_EQ(error_text(change_passphrase(from, new_pass, unreachable)),
            "the drive is not there");
  EXPECT_TRUE(unlock(work, Credential::passphrase(old_pass), cheap));

  // Seen from this folder the roles swap: its own vault is the new one, and "work" is the vault
  // beside.
  ASSERT_TRUE(change_passphrase(holiday, new_pass, cheap));  // from either folder
  for (const VaultTarget& t : {work, beside}) {
    SCOPED_TRACE(t.location);
    EXPECT_EQ(error_text(unlock(t, Credential::passphrase(old_pass), cheap)), "wrong passphrase");
    EXPECT_TRUE(unlock(t, Credential::passphrase(new_pass), cheap));
  }
  // A new computer joins the vault beside with the new passphrase.
  const std::string laptop = new_folder("laptop");
  auto joined = connect(laptop, beside, Credential::passphrase(new_pass), "laptop", cheap);
  EXPECT_TRUE(joined) << error_text(joined);

  // A vault beside that cannot be read may share the key: the change says so.
  const std::string broken = vaults + "/work (broken)";
  fs::create_directories(broken);
  std::ofstream(broken + "/config.json") << "not a configuration";
  // Only the start of the message is compared, since the reason in the parentheses comes from
  // whatever read the configuration. The folder's own vault is named first, then those beside it.
  const std::string message = error_text(change_passphrase(from, "a third passphrase", cheap));
  EXPECT_TRUE(message.starts_with("the passphrase was changed for " + work.location + ", " + beside.location +
                                  " but not for " + broken + " (it could not be read: "))
      << message;
  // The error does not undo anything: the vaults that could be opened already use the third
  // passphrase.
  EXPECT_TRUE(unlock(beside, Credential::passphrase("a third passphrase"), cheap));
}

}  // namespace
}  // namespace kr::account
