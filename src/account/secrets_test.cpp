/*
 * Tests the saved secrets from their JSON text up to the file on disk, then the device id and
 * name. The first cases stay in memory: make and to_json fix the exact written form, from_json the
 * reading rules, and master_key_bytes the check of the digits, which reading leaves out. The tests
 * that seal point XDG_DATA_HOME at a temporary folder first, since the sealing key is kept below
 * it. The case of a user without a home runs in a forked child, because user, environment and
 * working folder belong to the whole process.
 */
#include "account/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "account/device.h"
#include "common/hex.h"
#include "platform/data_protection.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::account {
namespace {

namespace fs = std::filesystem;
using store::crypto::MasterKey;

// Sixteen bytes written twice, 64 digits for the 32 bytes of a key; its letters make the
// upper-case form a different text.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(Secrets, WrittenFormAndTheKeyPairBothOrNeither) {
  MasterKey key;
  ASSERT_TRUE(from_hex_into(kHex, key.bytes));
  EXPECT_EQ(Secrets::make(key, std::nullopt).to_json(),
            R"({"master_key":")" + kHex + R"(","s3_access_key_id":null,"s3_secret_access_key":null})");
  Secrets with_pair = Secrets::make(key, store::S3Credentials{"AKID", "sec\"ret"});
  EXPECT_EQ(with_pair.to_json(),
            R"({"master_key":")" + kHex + R"(","s3_access_key_id":"AKID","s3_secret_access_key":"sec\"ret"})");
  ASSERT_TRUE(with_pair.storage_credentials());
  EXPECT_EQ(with_pair.storage_credentials()->secret_access_key, "sec\"ret");
  EXPECT_FALSE(Secrets::make(key, std::nullopt).storage_credentials());
}

TEST(Secrets, ReadingTakesAnyOrderAndRefusesWhatIsBroken) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
    bool has_pair = false;
  };
  // "k" is no valid master key, yet it reads: from_json asks only for a text, and the digits are
  // judged in master_key_bytes. Half a pair, with the other field absent or null, reads too but
  // yields no credentials. A "?" accepts any error text.
  const std::vector<Case> cases = {
      {R"({"s3_secret_access_key":"s","extra":[1,{"a":2}],"s3_access_key_id":"a","master_key":"k"})", "", true},
      {R"({"master_key":"k","s3_access_key_id":"a"})", ""},
      {R"({"master_key":"k","s3_access_key_id":null,"s3_secret_access_key":"s"})", ""},
      {R"({"s3_access_key_id":"a"})", "missing field `master_key`"},
      {R"({"master_key":"k","master_key":"k"})", "duplicate field `master_key`"},
      {R"({"master_key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"master_key":"k")", "?"},
  };
  for (const Case& c : cases) {
    auto s = Secrets::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.json << ": " << s.error().text();
      EXPECT_EQ(s->master_key, "k");
      EXPECT_EQ(s->storage_credentials().has_value(), c.has_pair) << c.json;
    } else {
      ASSERT_FALSE(s) << c.json;
      if (c.error != "?") {
        EXPECT_EQ(s.error().text(), c.error) << c.json;
      }
    }
  }
  // What a newer build added goes back as it was.
  auto newer = Secrets::from_json(cases[0].json);
  // The unknown member stood second in the input and is written last: to_json puts the three known
  // fields first in their fixed order, then the extra ones with their nested values intact.
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->to_json(),
            R"({"master_key":"k","s3_access_key_id":"a","s3_secret_access_key":"s","extra":[1,{"a":2}]})");
}

TEST(Secrets, SavedMasterKeyDecodesExactly64HexDigits) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An odd count is reported as such and not as a wrong length: 63 digits give "Odd number of
  // digits", while 62, 66 and 0 give "Invalid string length". The two bad characters keep the
  // length at 64, so that their position is what gets reported.
  const std::vector<Case> cases = {
      {kHex, ""},
      {upper, ""},
      {kHex.substr(1), "saved master key is damaged: Odd number of digits"},
      {kHex.substr(2), "saved master key is damaged: Invalid string length"},
      {kHex + "00", "saved master key is damaged: Invalid string length"},
      {"", "saved master key is damaged: Invalid string length"},
      {"g" + kHex.substr(1), "saved master key is damaged: Invalid character 'g' at position 0"},
      {kHex.substr(0, 40) + " " + kHex.substr(41), "saved master key is damaged: Invalid character ' ' at position 40"},
  };
  for (const Case& c : cases) {
    Secrets s;
    s.master_key = c.text;
    auto key = s.master_key_bytes();
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.text;
      EXPECT_EQ(to_hex(key->bytes), kHex);
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error().text(), c.error);
    }
  }
}

TEST(Secrets, FileIsPrivateSealedForThisUserAndReplacedWhole) {
  test::TempDir t;
  test::EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  std::string path = (t / "state/secrets.bin").string();
  fs::create_directories(t / "state");
  MasterKey key;
  ASSERT_TRUE(from_hex_into(kHex, key.bytes));

  // This save gives the next one a file to replace; reading kHex back below shows that the second
  // won.
  ASSERT_TRUE(Secrets::make(MasterKey{}, std::nullopt).save(path));
  ASSERT_TRUE(Secrets::make(key, store::S3Credentials{"AKID", "SECRET"}).save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "state"), fs::directory_iterator()), 1);  // no temporary left
  std::string raw = test::read_text(path);
  EXPECT_EQ(raw.find("AKID"), std::string::npos);
  EXPECT_EQ(raw.find(kHex), std::string::npos);

  auto loaded = Secrets::load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->master_key, kHex);
  EXPECT_EQ(loaded->storage_credentials()->access_key_id, "AKID");

  // Sealed under another user's key: the key file is replaced by another one.
  std::string key_file = platform::protection_key_path();
  // The old key has to go before the next seal, which makes a new one, so that load meets another
  // key and not a missing one.
  fs::remove(key_file);
  ASSERT_TRUE(platform::protect(std::vector<uint8_t>{1}, platform::Protect::Seal));
  EXPECT_EQ(Secrets::load(path).error().text(),
            "data protection failed: the sealed data does not open with this user's key (were the secrets saved by "
            "another user?)");

  EXPECT_EQ(Secrets::load((t / "state/missing.bin").string()).error().text(),
            "no saved key at " + (t / "state/missing.bin").string() +
                "; connect the folder first: No such file or directory (os error 2)");
  // save does not create the parent folder, and its error names the final path, not that of the
  // temporary sibling.
  auto unwritable = Secrets::make(key, std::nullopt).save((t / "no-such-folder/secrets.bin").string());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text(),
            (t / "no-such-folder/secrets.bin").string() + ": No such file or directory (os error 2)");
}

// What a restore from a backup widened is narrowed again, each noted; a
// link in a secret's place is refused and left as it is.
TEST(Secrets, WidenedModesAreNarrowedAndNoted) {
  test::TempDir t;
  test::EnvGuard data("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  // Sealing once makes the application folder and the key file, which must exist before their
  // modes can be widened below.
  ASSERT_TRUE(platform::protect(std::vector<uint8_t>{1}, platform::Protect::Seal));
  const std::string folder = (t / "Code").string(), linked = (t / "Linked").string();
  const std::string secrets = secrets_path(folder), elsewhere = (t / "elsewhere").string();
  fs::create_directories(fs::path(secrets).parent_path());
  fs::create_directories(fs::path(secrets_path(linked)).parent_path());
  test::write_text(secrets, "sealed");
  test::write_text(elsewhere, "not a secret");
  fs::create_symlink(elsewhere, secrets_path(linked));
  const std::string app = (t / "data/Kestrune").string(), key = platform::protection_key_path();
  // The first element names std::pair so that the braced ones after it have a type to take. The
  // state folders are not listed: they keep the mode create_directories gave them.
  for (const auto& [path, mode] : {std::pair{app, 0755}, {key, 0644}, {secrets, 0644}, {elsewhere, 0644}})
    ::chmod(path.c_str(), mode);

  const std::vector<std::string> lines = narrow_saved_secrets({folder, linked});
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(secrets), 0600u);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // The order is part of the result: the application folder, the key file, then for each folder
  // its state folder before its secrets. The state folders' 0755 is 0777 less a umask of 022, so
  // the test counts on that umask. Error 40 is ELOOP on Linux.
  const std::vector<std::string> want = {
      "narrowed " + app + " to its user alone (it was 0755)",
      "narrowed " + key + " to its user alone (it was 0644)",
      "narrowed " + fs::path(secrets).parent_path().string() + " to its user alone (it was 0755)",
      "narrowed " + secrets + " to its user alone (it was 0644)",
      "narrowed " + fs::path(secrets_path(linked)).parent_path().string() + " to its user alone (it was 0755)",
      "couldn't keep " + secrets_path(linked) + " private: Too many levels of symbolic links (os error 40)",
  };
  EXPECT_EQ(lines, want);
  // A second run finds nothing left to narrow and stays silent. The linked folder is left out, as
  // its link would be noted again.
  EXPECT_TRUE(narrow_saved_secrets({folder}).empty());
}

// With no folder for application data the secrets have no place: never a
// "secrets.bin" in whatever folder the program was started in.
TEST(Secrets, WithoutAFolderForApplicationDataThereIsNoPath) {
  const std::string refused = "there is no folder for application data: set HOME or XDG_DATA_HOME";
  EXPECT_EQ(Secrets::load("").error().text(), refused);
  EXPECT_EQ(Secrets::make(MasterKey{}, std::nullopt).save("").error().text(), refused);
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become a user without a home here";

  // A user whose home does not exist, with no folder named in the
  // environment, started in a folder that holds a "secrets.bin".
  test::TempDir t;
  // Everyone may enter the folder and read or write the file, so no permission can be what keeps
  // the child away from it.
  fs::permissions(t.path(), fs::perms(0777));
  test::write_text(t / "secrets.bin", "someone else's");
  fs::permissions(t / "secrets.bin", fs::perms(0666));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    // The folder is entered and the group changed while still root, since after setuid the process
    // may no longer change its group. _exit ends the child without running destructors or the rest
    // of the test program. Status 3 means the preparation failed, 1 that a path was given, 2 that
    // load did not refuse as expected.
    if (::chdir(t.str().c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (!secrets_path("/x").empty()) ::_exit(1);
    auto loaded = Secrets::load(secrets_path("/x"));
    ::_exit(!loaded && loaded.error().text() == refused ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_text(t / "secrets.bin"), "someone else's");
}

TEST(DeviceIdentity, IdsAndTheDefaultName) {
  std::string id = new_device_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(is_lower_hex(id));
  EXPECT_NE(id, new_device_id());

  using Opt = std::optional<std::string>;
  struct Case {
    Opt computername, hostname;
    std::string system, expected;
  };
  // The first usable name wins: computer name, host name, system name, then a fixed text. Unset,
  // empty and non-UTF-8 values are passed over, so the byte 0xff with no host name gives "sys".
  const std::vector<Case> cases = {
      {"DESK", "host", "sys", "DESK"},
      {" DESK ", "host", "sys", " DESK "},  // unchanged, not trimmed
      {std::nullopt, "host", "sys", "host"},
      {"", "host", "sys", "host"},
      {std::string("\xff"), std::nullopt, "sys", "sys"},  // not UTF-8
      {std::nullopt, std::nullopt, "sys", "sys"},
      {std::nullopt, std::nullopt, "", "this computer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_device_name(c.computername, c.hostname, c.system), c.expected) << c.expected;

  test::EnvGuard computer("COMPUTERNAME"), host("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "from-env", 1);
  EXPECT_EQ(default_device_name(), "from-env");
}

}  // namespace
}  // namespace kr::account
