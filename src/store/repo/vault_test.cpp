/*
 * Runs a vault through its life on a real folder: creation, opening by passphrase or by master
 * key, passphrase change, device records, settings, and the errors for missing, damaged or newer
 * objects. Each test works in its own TempDir, and the Vault and storage objects built on one
 * directory share its files, so what one instance writes another must read back. Between calls the
 * tests go around the vault with read_text, write_text and std::filesystem to inspect or damage
 * those files. Errors are checked by kind and often by exact text, so rewording a message in the
 * vault fails tests here.
 */
#include "store/repo/vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "store/backend/folder_storage.h"
#include "support/newer_record.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using kr::test::TempDir;

// Low cost keeps the tests that create vaults quick; only DefaultCostsUnlock leaves it out.
// Opening takes no cost argument, because keys/master.json records the values used at creation.
constexpr crypto::KdfCost kFast{64, 1, 1};

// Each call builds a new storage over the same directory. Vault takes ownership of the pointer, so
// a test calls this again for every create or open.
std::unique_ptr<Storage> folder(const TempDir& dir) { return std::make_unique<FolderStorage>(dir.str()); }

Vault make(const TempDir& dir, std::string_view passphrase = "pass one") {
  auto v = Vault::create_fresh(folder(dir), passphrase, kFast);
  if (!v) ADD_FAILURE() << v.error().display();
  return std::move(*v);
}

TEST(Vault, CreateThenOpenWithPassphraseAndMasterKey) {
  TempDir dir;
  crypto::MasterKey master = crypto::MasterKey::random();
  // Copied before the move, because create zeroes the buffer it is given and the checks below
  // still need the value.
  const crypto::MasterKey copy = master;
  auto created = Vault::create(folder(dir), std::move(master), "pass one", kFast);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(master, crypto::MasterKey{});  // the caller's buffer is zeroed
  EXPECT_EQ(created->master_key, copy);
  EXPECT_EQ(created->repo_id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(created->repo_id));

  FolderStorage fs(dir.str());
  // An exact comparison: creation leaves these three objects and nothing else, such as a temporary
  // file. The order counts too, so list must return its keys sorted.
  EXPECT_EQ(*fs.list(""), (std::vector<std::string>{"config.json", "keys/check", "keys/master.json"}));
  auto config = Vault::read_config(fs);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->format, 1u);
  EXPECT_EQ(config->repo_id, created->repo_id);
  // 1048576 is 1024 * 1024, an average chunk of 1 MiB.
  EXPECT_EQ(config->chunk_avg, 1048576u);
  // The raw text is pinned as well as the parsed values: "format" comes first, the indent is two
  // spaces and no newline follows the last brace.
  std::string config_text = kr::test::read_text(dir / "config.json");
  EXPECT_TRUE(config_text.starts_with("{\n  \"format\": 1,\n  \"repo_id\": \"")) << config_text;
  EXPECT_TRUE(config_text.ends_with("\n}"));

  auto by_pass = Vault::open_with_passphrase(folder(dir), "pass one");
  ASSERT_TRUE(by_pass.has_value()) << by_pass.error().display();
  EXPECT_EQ(by_pass->master_key, copy);
  EXPECT_EQ(by_pass->repo_id, created->repo_id);

  // open zeroes its argument just as create does, so it gets a copy of its own and the zeroing is
  // checked after the call.
  crypto::MasterKey key = copy;
  auto by_key = Vault::open(folder(dir), std::move(key));
  ASSERT_TRUE(by_key.has_value()) << by_key.error().display();
  EXPECT_EQ(to_hex(by_key->keys.meta), to_hex(created->keys.meta));
  EXPECT_EQ(key, crypto::MasterKey{});

  auto wrong = Vault::open_with_passphrase(folder(dir), "pass two");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "wrong passphrase");

  // A wrong master key gives the same error kind as a wrong passphrase, and the caller's buffer is
  // wiped on this failing path too.
  crypto::MasterKey bad = crypto::MasterKey::random();
  auto wrong_key = Vault::open(folder(dir), std::move(bad));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().kind(), Error::Kind::WrongPassphrase);
  EXPECT_EQ(bad, crypto::MasterKey{});
}

// The one test that pays the default cost, by leaving out the third argument. 65536 KiB is 64 MiB.
// The search text includes line breaks and indent, so it fails on a changed layout of
// keys/master.json as well as on changed costs.
TEST(Vault, DefaultCostsUnlock) {
  TempDir dir;
  auto created = Vault::create_fresh(folder(dir), "real costs");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  std::string wrapped = kr::test::read_text(dir / "keys/master.json");
  EXPECT_NE(wrapped.find("\"m_kib\": 65536,\n  \"t\": 3,\n  \"p\": 1,"), std::string::npos) << wrapped;
  auto opened = Vault::open_with_passphrase(folder(dir), "real costs");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->master_key, created->master_key);
}

TEST(Vault, SecondCreateNeverOverwrites) {
  TempDir dir;
  Vault first = make(dir);
  // The wrapped key is compared byte for byte: if a second create replaced it, "pass one" would no
  // longer lead to the first vault's master key.
  std::string before = kr::test::read_text(dir / "keys/master.json");
  crypto::MasterKey key = crypto::MasterKey::random();
  auto second = Vault::create(folder(dir), std::move(key), "other", kFast);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "a repository already exists there");
  EXPECT_EQ(key, crypto::MasterKey{});
  EXPECT_EQ(kr::test::read_text(dir / "keys/master.json"), before);
  EXPECT_TRUE(Vault::open_with_passphrase(folder(dir), "pass one").has_value());
}

TEST(Vault, RacingCreatorsLeaveOneWorkingVault) {
  // A race shows itself only by chance, so it is run five times, each time in an empty directory.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    constexpr int kCreators = 6;
    // Thread i writes only slot i and the vector keeps its size, so no lock is needed. The slots
    // are read after join, which makes the writes visible to this thread.
    std::vector<std::optional<Result<Vault>>> results(kCreators);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        results[i] = Vault::create_fresh(folder(dir), "pass " + std::to_string(i), kFast);
      });
    // The threads spin until this point, so that the creates overlap instead of running one after
    // another as each thread starts.
    go = true;
    for (auto& t : threads) t.join();
    // -1 means that no winner has been seen. A second success finds another value here and fails
    // the check, and if all creators lose, the ASSERT after the loop stops the test.
    int winner = -1;
    for (int i = 0; i < kCreators; ++i) {
      if (results[i]->has_value()) {
        EXPECT_EQ(winner, -1) << "two creators won";
        winner = i;
      } else {
        EXPECT_EQ(results[i]->error().kind(), Error::Kind::AlreadyExists) << results[i]->error().display();
      }
    }
    ASSERT_NE(winner, -1);
    // The first star opens the optional, the second the Result inside it.
    const Vault& won = **results[winner];
    // If creator 3 won, "pass 3" must open the vault. This would fail if a loser had put its own
    // keys/master.json or keys/check over the winner's.
    auto opened = Vault::open_with_passphrase(folder(dir), "pass " + std::to_string(winner));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->master_key, won.master_key);
    crypto::MasterKey key = won.master_key;
    EXPECT_TRUE(Vault::open(folder(dir), std::move(key)).has_value());
  }
}

// A folder storage whose puts of one key fail.
class FailingPut final : public Storage {
 public:
  FailingPut(std::string root, std::string failing) : inner_(std::move(root)), failing_(std::move(failing)) {}
  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override {
    // Only an exact match fails, and nothing is written for it. put_new is passed through
    // unchanged, so the injection works because the vault writes its two key objects with put.
    if (key == failing_) return std::unexpected(Error::backend("injected failure"));
    return inner_.put(key, bytes);
  }
  Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override {
    return inner_.put_new(key, bytes);
  }
  Result<Bytes> get(std::string_view key) override { return inner_.get(key); }
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override {
    return inner_.get_range(key, offset, length);
  }
  Result<bool> exists(std::string_view key) override { return inner_.exists(key); }
  Result<void> remove(std::string_view key) override { return inner_.remove(key); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return inner_.list(prefix); }
  Result<std::vector<std::string>> list_dirs() override { return inner_.list_dirs(); }
  Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override {
    return inner_.list_after(prefix, start);
  }

 private:
  // A real folder, so whatever the failed create did write stays on disk for the second attempt to
  // meet.
  FolderStorage inner_;
  std::string failing_;
};

// Fails each of the two key objects in turn and then creates again in the same directory, this
// time with a working storage.
TEST(Vault, CreateThatCannotWriteItsKeysCanBeRepeated) {
  for (const char* failing : {"keys/master.json", "keys/check"}) {
    TempDir dir;
    crypto::MasterKey key = crypto::MasterKey::random();
    auto r = Vault::create(std::make_unique<FailingPut>(dir.str(), failing), std::move(key), "pw", kFast);
    ASSERT_FALSE(r.has_value()) << failing;
    EXPECT_EQ(r.error().display(), "storage: injected failure");
    EXPECT_EQ(key, crypto::MasterKey{});
    // config.json is what makes a location count as taken. If it stayed behind, the next create
    // would answer AlreadyExists and the place could not be used again.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << failing;
    // A different passphrase shows that the second create stored its own wrapped key and did not
    // pick up one left by the first.
    Vault v = make(dir, "again");
    EXPECT_TRUE(Vault::open_with_passphrase(folder(dir), "again").has_value()) << failing;
  }
}

TEST(Vault, LeftoversOfAnUnfinishedCreateAreReplaced) {
  TempDir dir;
  { Vault old = make(dir, "old"); }
  // Without config.json the location counts as free, though keys/master.json and keys/check of the
  // old vault are still there. The new create must replace both: an old wrapped key would not open
  // with "new", and an old check would not match the new master key.
  std::filesystem::remove(dir / "config.json");
  Vault fresh = make(dir, "new");
  EXPECT_TRUE(Vault::open_with_passphrase(folder(dir), "new").has_value());
  EXPECT_EQ(Vault::open_with_passphrase(folder(dir), "old").error().kind(), Error::Kind::WrongPassphrase);
}

// A creator killed after "config.json" and before its keys: opening says
// what happened and what to do, and removes nothing.
TEST(Vault, HalfMadeVaultSaysSoAndKeepsEverything) {
  const std::string half_made = "repository data is damaged or not ours: a vault was being created here and is not "
                                "complete (";
  const std::string advice = " is missing): if no other computer is creating it right now, remove config.json from "
                             "this location and create the vault again";
  // The first name in each list is the one that opening by passphrase reports, as it needs
  // keys/master.json before keys/check. Opening by master key does not need the wrapped key, so it
  // names keys/check in both rounds.
  for (const std::vector<std::string>& missing :
       {std::vector<std::string>{"keys/master.json", "keys/check"}, std::vector<std::string>{"keys/check"}}) {
    TempDir dir;
    crypto::MasterKey master = make(dir).master_key;
    for (const std::string& key : missing) std::filesystem::remove(dir / key);
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) before.push_back(e.path().string());

    auto by_passphrase = Vault::open_with_passphrase(folder(dir), "pass one");
    ASSERT_FALSE(by_passphrase);
    EXPECT_EQ(by_passphrase.error().display(), half_made + missing.front() + advice);
    auto by_key = Vault::open(folder(dir), std::move(master));
    ASSERT_FALSE(by_key);
    EXPECT_EQ(by_key.error().display(), half_made + "keys/check" + advice);
    // Creating again is refused as long as config.json exists, which is why the advice tells the
    // user to remove that file first.
    EXPECT_EQ(Vault::create_fresh(folder(dir), "again", kFast).error().kind(), Error::Kind::AlreadyExists);

    std::vector<std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) after.push_back(e.path().string());
    EXPECT_EQ(after, before);
  }
}

TEST(Vault, ChangePassphrase) {
  TempDir dir;
  Vault v = make(dir, "old pass");
  // The old passphrase is not asked for, since an open Vault already holds the master key.
  ASSERT_TRUE(v.change_passphrase("new pass", kFast).has_value());
  EXPECT_EQ(Vault::open_with_passphrase(folder(dir), "old pass").error().kind(), Error::Kind::WrongPassphrase);
  auto renewed = Vault::open_with_passphrase(folder(dir), "new pass");
  ASSERT_TRUE(renewed.has_value()) << renewed.error().display();
  // Only the wrapping changes. The master key stays the same, so a copy saved earlier still opens
  // the vault, as the last line checks.
  EXPECT_EQ(renewed->master_key, v.master_key);
  crypto::MasterKey saved = v.master_key;
  EXPECT_TRUE(Vault::open(folder(dir), std::move(saved)).has_value());
}

// Each row damages one object of a new vault and then opens it with the right passphrase, so the
// error can come only from that object. Messages are matched by prefix because several end in
// parser detail.
TEST(Vault, DamagedLayoutTable) {
  struct Case {
    const char* what;
    const char* key;      // object to replace or remove
    const char* content;  // nullptr: removed
    Error::Kind kind;
    std::string display;  // prefix
  };
  const std::string corrupt = "repository data is damaged or not ours: ";
  const std::string newer = "this vault was made by a newer Kestrune: update this computer";
  // The format number is judged before the other members: {"format":2,"layout":"other"} lacks
  // repo_id and still reports Newer, not a missing field. The two bad key checks are both 46 bytes
  // long and differ in the first byte alone, where 0x02 means a newer form and '0' a wrong
  // passphrase. The literal is split after "\x02" because a hex escape would otherwise swallow the
  // digits that follow.
  const Case cases[] = {
      {"no config", "config.json", nullptr, Error::Kind::NotFound,
       "a repository (no config.json) not found in the repository"},
      {"format 2", "config.json",
       R"({"format":2,"repo_id":"x","chunk_min":1,"chunk_avg":1,"chunk_max":1,"created_ms":0})", Error::Kind::Newer,
       newer},
      {"format 2 with members of its own", "config.json", R"({"format":2,"layout":"other"})", Error::Kind::Newer, newer},
      {"format 0", "config.json",
       R"({"format":0,"repo_id":"x","chunk_min":1,"chunk_avg":1,"chunk_max":1,"created_ms":0})", Error::Kind::Corrupt,
       corrupt + "repository format 0 is not supported by this version"},
      {"no format", "config.json", R"({"repo_id":"x","chunk_min":1,"chunk_avg":1,"chunk_max":1,"created_ms":0})",
       Error::Kind::Corrupt, corrupt + "config.json: missing field `format`"},
      {"config empty", "config.json", "", Error::Kind::Corrupt, corrupt + "config.json: "},
      {"format as text", "config.json",
       R"({"format":"1","repo_id":"x","chunk_min":1,"chunk_avg":1,"chunk_max":1,"created_ms":0})",
       Error::Kind::Corrupt, corrupt + "config.json: invalid type: string \"1\""},
      {"config not json", "config.json", "{", Error::Kind::Corrupt, corrupt + "config.json: "},
      {"no key check", "keys/check", nullptr, Error::Kind::NotFound, "keys/check not found in the repository"},
      {"damaged key check", "keys/check", "0123456789012345678901234567890123456789012345", Error::Kind::WrongPassphrase,
       "wrong passphrase"},
      {"key check of a newer form", "keys/check", "\x02" "123456789012345678901234567890123456789012345",
       Error::Kind::Newer, "this vault's key was " + std::string(kNewerText)},
      {"no wrapped key", "keys/master.json", nullptr, Error::Kind::NotFound, "keys/master.json not found"},
      {"wrapped key not a record", "keys/master.json", "[1]", Error::Kind::Corrupt, corrupt + "keys/master.json: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Vault v = make(dir);
    // A device record marks the vault as in use. Without it, the rows that remove keys/check or
    // keys/master.json would get the message for a half-made vault instead of NotFound.
    ASSERT_TRUE(v.register_device("d", "in use"));
    // Only nullptr removes the object. The empty string of the "config empty" row is a valid
    // pointer and writes an empty file.
    if (c.content) kr::test::write_text(dir / c.key, c.content);
    else std::filesystem::remove(dir / c.key);
    auto r = Vault::open_with_passphrase(folder(dir), "pass one");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << c.what << ": " << r.error().display();
  }

  // An extra key in "config.json" is no obstacle.
  TempDir dir;
  Vault v = make(dir);
  std::string text = kr::test::read_text(dir / "config.json");
  // Position 1 is just after the opening brace, so the unknown member comes before "format" and
  // the text stays valid JSON.
  text.insert(1, "\n  \"note\": [1, 2],");
  kr::test::write_text(dir / "config.json", text);
  EXPECT_TRUE(Vault::open_with_passphrase(folder(dir), "pass one").has_value());
}

// The vault's settings and a device record keep what a newer build added
// through every change made here.
TEST(Vault, SettingsAndDeviceRecordsKeepANewerBuildsMembers) {
  TempDir dir;
  Vault v = make(dir);
  ASSERT_TRUE(v.write_settings({30}));
  // Turns {"keep_days":30} into a record with two members that this build does not know.
  kr::test::rewrite_record(v, "settings", "}", ",\"keep_deleted_days\":365,\"rules\":{\"a\":[1,2.50]}}");
  VaultSettings s = *v.settings();
  s.keep_days = 90;
  ASSERT_TRUE(v.write_settings(s));
  // The unknown members come back in their order and as written: 2.50 must not turn into 2.5, as
  // it would if it were parsed to a number and printed again.
  EXPECT_EQ(kr::test::record_text(v, "settings"), "{\"keep_days\":90,\"keep_deleted_days\":365,\"rules\":{\"a\":[1,2.50]}}");

  ASSERT_TRUE(v.register_device("00aa", "laptop"));
  // The unknown member is put in front of "name", but the rewritten record starts with the known
  // members and carries "build" at the end.
  kr::test::rewrite_record(v, "devices/00aa.json", "\"name\"", "\"build\":\"2.0.0\",\"name\"");
  ASSERT_TRUE(v.register_device("00aa", "desk"));
  const std::string device = kr::test::record_text(v, "devices/00aa.json");
  EXPECT_TRUE(device.starts_with("{\"name\":\"desk\",\"platform\":\"linux\",")) << device;
  EXPECT_TRUE(device.ends_with(",\"build\":\"2.0.0\"}")) << device;
}

TEST(Vault, RegisterDevicesTwiceKeepsFirstTime) {
  TempDir dir;
  Vault v = make(dir);
  ASSERT_TRUE(v.register_device("00aa", "laptop").has_value());
  auto first = v.get_device_info("devices/00aa.json");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->platform, "linux");
  // Times are in milliseconds. Without a pause both registrations could fall in the same one, and
  // the strict comparison of seen_ms would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(v.register_device("00aa", "desk").has_value());
  ASSERT_TRUE(v.register_device("00bb", "tower").has_value());
  auto second = v.get_device_info("devices/00aa.json");
  EXPECT_EQ(second->registered_ms, first->registered_ms);
  EXPECT_GT(second->seen_ms, first->seen_ms);
  EXPECT_EQ(second->name, "desk");

  // Keys that are not device records are skipped; "devices/.json" is the empty id.
  kr::test::write_text(dir / "devices/notes.txt", "x");
  ASSERT_TRUE(v.put_record("devices/.json", DeviceInfo{"odd", "windows", 1, 2}).has_value());
  // Ids come sorted and the empty one sorts first, so below index 0 is the "windows" record and
  // index 2 is "00bb".
  EXPECT_EQ(*v.device_ids(), (std::vector<std::string>{"", "00aa", "00bb"}));
  auto all = v.devices();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].second.platform, "windows");
  EXPECT_EQ((*all)[2].second.name, "tower");

  // One damaged record fails the whole listing, and registration does not
  // overwrite a record it cannot read.
  kr::test::write_text(dir / "devices/00bb.json", "damaged");
  EXPECT_FALSE(v.devices().has_value());
  EXPECT_FALSE(v.register_device("00bb", "again").has_value());
  EXPECT_EQ(kr::test::read_text(dir / "devices/00bb.json"), "damaged");
}

TEST(Vault, SettingsAndKeepPeriod) {
  TempDir dir;
  Vault v = make(dir);
  // Nothing has written settings yet, so this is the default: 30 days * 86400 seconds = 2592000.
  EXPECT_EQ(v.settings()->keep_days, 30u);
  EXPECT_EQ(*v.keep_period(), std::chrono::seconds(2592000));
  // Zero is a real setting that gives a period of zero seconds; it does not bring back the default
  // of 30 days.
  ASSERT_TRUE(v.write_settings({0}).has_value());
  EXPECT_EQ(*v.keep_period(), std::chrono::seconds(0));
  ASSERT_TRUE(v.write_settings({7}).has_value());
  EXPECT_EQ(v.settings()->keep_days, 7u);

  kr::test::write_text(dir / "settings", std::string(50, 'x'));
  auto damaged = v.settings();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Corrupt);
  // With an argument, keep_period answers that value when the settings cannot be read; without one
  // it passes the error on.
  EXPECT_EQ(*v.keep_period(std::chrono::seconds(60)), std::chrono::seconds(60));
  EXPECT_FALSE(v.keep_period().has_value());

  // Sealed under the right key, this record decrypts well and fails only when parsed, so the error
  // names the missing field rather than damage.
  ASSERT_TRUE(v.put_record("settings", DeviceInfo{}).has_value());
  auto wrong_type = v.settings();
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().text(), "settings: missing field `keep_days`");
}

TEST(Vault, SealedRecordMovedToAnotherKeyDoesNotOpen) {
  TempDir dir;
  Vault v = make(dir);
  ASSERT_TRUE(v.register_device("aa", "one").has_value());
  // The bytes are identical, yet they must not open: a sealed record is bound to the key it was
  // stored under, so one device's record cannot stand in for another's.
  std::filesystem::copy_file(dir / "devices/aa.json", dir / "devices/bb.json");
  auto moved = v.get_device_info("devices/bb.json");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "authentication failed: wrong key, or the object was altered");
  EXPECT_EQ(v.condemned_packs()->size(), 0u);
  // "x" is no valid record, but the listing takes pack names from the keys and does not open the
  // objects.
  kr::test::write_text(dir / "gc/condemned/0011", "x");
  EXPECT_EQ(*v.condemned_packs(), std::vector<std::string>{"0011"});
}

}  // namespace
}  // namespace kr::store
