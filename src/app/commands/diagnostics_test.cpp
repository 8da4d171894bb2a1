/*
 * Checks the diagnostics report against a made-up home in which secrets sit in databases, logs,
 * crash reports and a runner's error. The fixture writes that home with real vault and database
 * calls; the main test then searches the report for each secret and compares the whole text with a
 * golden file, after replacing what differs between runs. Smaller tests cover an empty home, the
 * location and key helpers, and how the save command treats existing files, links and missing
 * folders.
 */
#include "app/commands/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "account/connection.h"
#include "account/secrets.h"
#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/log.h"
#include "app/home/test_home.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "engine/state/state_db.h"
#include "platform/host.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::diag {
namespace {

namespace fs = std::filesystem;
using commands::testing::call;
using commands::testing::shown;

// Every fake secret of the fixture; none of them may reach the report.
const std::string kPassphrase = "fake-passphrase-Qx81";
const std::string kAccessKey = "AKIAFAKEACCESSKEY01";
const std::string kSecretKey = "fakeSecretKey/u7+Zz0";
const std::string kUserPass = "fakeuser:fakepass42";
const std::string kSetupText = "KESTRUNE-SETUP-1:00deadbeef00c0ffee1234567890abcdef";
const std::string kMasterKey(64, 'e');

// Carries credentials in two places, before the bucket and inside the endpoint, so that removing
// only one pair still shows in the report.
std::string s3_location() {
  return "s3://" + kAccessKey + ":" + kSecretKey + "@photos-bucket/vault?region=eu-west-1&endpoint=https://" +
         kUserPass + "@s3.example.test:9000";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as it would match at each position
  // without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A home with three folders: one tied to a folder vault whose runner keeps
// failing, one paused with an S3 location typed with its keys, one never
// synced; two logs and five crash reports, with secrets wherever one could
// be left.
class Diagnostics : public ::testing::Test {
 protected:
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  std::string code, photos, never, vault, recovery_key;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
    // The folders have to exist before the vault is made and connected below.
    code = dir("code");
    photos = dir("photos");
    never = (home.dir() / "never").string();
    fs::create_directories(never);
    vault = dir("vault");

    account::Seams seams;
    seams.cost = store::crypto::KdfCost{64, 1, 1};
    ASSERT_TRUE(account::create_vault({vault, {}}, kPassphrase, seams));
    ASSERT_TRUE(account::connect(code, {vault, {}}, account::Credential::passphrase(kPassphrase), "box", seams));
    auto key = account::recovery_key(code);
    ASSERT_TRUE(key) << key.error().text();
    recovery_key = *key;
    {
      // The block closes the database before the report opens it for reading.
      auto db = state::open(engine::state_db_path(code));
      ASSERT_TRUE(db);
      // The values cover the formatting as well as the secrets: "hot" has a line break that must
      // become ", ", "repos" must be left out of the list, and "last_join" hides a setup text in
      // an ordinary value.
      for (auto [k, v] : std::initializer_list<std::pair<std::string_view, std::string>>{
               {state::status::tracked_files, "3"},
               {state::status::tracked_bytes, "1200"},
               {state::status::pending, "1"},
               {state::status::hot, "src\ndocs"},
               {state::status::heartbeat_ms, "0"},
               {state::status::repos, R"([{"repo":"src","held":2}])"},
               {"last_join", "joined with " + kSetupText},
           })
        ASSERT_TRUE(db->status_set(k, v));
      int64_t at = 1'765'000'000'000;
      // Each call of this clock steps on by 61 seconds from a fixed start, so the activity times
      // are the same on every run and can stay in the golden file. The clock refers to a local
      // variable, so nothing may be logged through this database after the block.
      db->set_clock([&at] { return at += 61'000; });
      ASSERT_TRUE(db->log_append("captured", "src/a.c", ""));
      ASSERT_TRUE(db->log_append("error", "", "pull from s3://" + kAccessKey + ":" + kSecretKey + "@b/p: refused"));
      ASSERT_TRUE(db->log_append("note", "KEY.txt", "wrote " + recovery_key));
    }
    {
      // This folder is set up by hand, without a vault: its location, name and keys are stored
      // directly, which lets the location hold credentials as a user might type them.
      auto db = state::open(engine::state_db_path(photos));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->meta_set(state::meta::repo_location, s3_location()));
      ASSERT_TRUE(db->meta_set(state::meta::device_name, "laptop"));
      ASSERT_TRUE(db->status_set(state::status::root, photos));
      account::Secrets s;
      // These keys lie in the folder's secrets file; the report must not show them either.
      s.master_key = kMasterKey;
      s.s3_access_key_id = kAccessKey;
      s.s3_secret_access_key = kSecretKey;
      ASSERT_TRUE(s.save(account::secrets_path(photos)));
    }
    test::write_text(home.dir() / "setup.txt", kSetupText + "\n");

    fs::create_directories(home.logs());
    std::string older;
    // With the line added below, the file has 2500 lines, more than the 2000 a report keeps. The
    // oldest ones must fall away, while the setup text in the last line stays inside the part that
    // is shown.
    for (int i = 1; i < 2500; ++i) older += "2026-12-15 100000Z line " + std::to_string(i) + "\n";
    older += "2026-12-15 100001Z [" + code + "] joined with " + kSetupText + "\n";
    test::write_text(home.logs() / "kestrune.1.log", older);
    // The lines differ on purpose: one ends in "\r\n", two carry secrets and the last has no line
    // break at all.
    test::write_text(home.logs() / "kestrune.log", "2026-12-16 090000Z started\r\nkey " + recovery_key +
                                                       "\nopening https://" + kUserPass + "@s3.example.test/\nlast");
    // Five reports against a limit of three. Day 4 is among the newest three but is not UTF-8, so
    // its heading must appear with an empty body.
    for (int day = 1; day <= 5; ++day) {
      std::string name = "crash 2026-12-0" + std::to_string(day) + " 120000Z.txt";
      std::string text = "Kestrune 0.1.0 crashed\nwhen: day " + std::to_string(day) + "\nmessage: opening s3://" +
                         kAccessKey + ":" + kSecretKey + "@b/p\n";
      test::write_text(home.logs() / name, day == 4 ? std::string("\xff\xfe not text\n") : text);
    }
  }
  std::string dir(const std::string& name) {
    fs::create_directories(home.dir() / name);
    return (home.dir() / name).string();
  }
  std::vector<config::FolderConfig> folders() const { return {{code, false}, {photos, true}, {never, false}}; }

  // Times of now, this machine and the fixture's folder made the same on
  // every run.
  std::string normalized(std::string report) const {
    // Only the temporary path, the heading's time and the machine type change between runs. Times
    // inside logs and activity are fixed by the fixture and stay as they are.
    report = replace_all(report, home.dir().str(), "{tmp}");
    report = std::regex_replace(report, std::regex("^Kestrune diagnostics, \\d{4}-\\d\\d-\\d\\d \\d{6}Z"),
                                "Kestrune diagnostics, {now}");
    return replace_all(report, " on linux " + platform::machine_type() + "\n", " on linux {machine}\n");
  }
};

fs::path golden_path() { return fs::path(KR_SOURCE_DIR) / "diagnostics_test.golden"; }

TEST_F(Diagnostics, TheReportOfAFixtureHomeHoldsNoSecret) {
  auto seams = std::make_shared<runner::Seams>(runner::system_seams());
  // The failure text itself carries credentials, so the folder's error becomes one more way for a
  // secret to reach the report.
  seams->load_vault = [](std::string_view) -> AppResult<std::optional<engine::VaultLink>> {
    return std::unexpected(AppError("refused").context("reaching https://" + kUserPass + "@s3.example.test"));
  };
  seams->log = [](std::string_view) {};
  runner::RunnerMap runners(seams);
  runner::start(runners, code);
  // The runner fails on its own time, so the test polls for up to 6000 times 10 ms, one minute.
  // The assertion after the loop tells a timeout apart from a wrong report.
  for (int i = 0; i < 6000 && !runner::last_error(runners, code); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runner::last_error(runners, code));

  std::string report = write_diagnostics(folders(), runners, "9.9.9");
  // The last two are pieces of longer secrets, so a removal that cuts only part of the text is
  // caught too.
  for (const std::string& secret : {kPassphrase, kAccessKey, kSecretKey, kUserPass, kSetupText, kMasterKey,
                                    recovery_key, std::string("fakepass42"), std::string("00deadbeef")})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(fs::exists(engine::state_db_path(never))) << "a never-synced folder gets no database";

  std::string got = normalized(report);
  // With this variable set, the golden file is rewritten just before the comparison, which then
  // passes whatever the report says. The changed file has to be read by a person.
  if (std::getenv("KR_UPDATE_GOLDEN")) test::write_text(golden_path(), got);
  EXPECT_EQ(got, test::read_text(golden_path()));
}

TEST_F(Diagnostics, ANewHomeHasTheHeadingsOnly) {
  // Missing log files and crash reports must add no heading, which leaves the report's three
  // opening lines.
  fs::remove_all(home.logs());
  runner::RunnerMap runners;
  EXPECT_EQ(normalized(write_diagnostics({}, runners, "1.2.3")),
            "Kestrune diagnostics, {now}\nKestrune 1.2.3 on linux {machine}\nsettings and state: {tmp}/home\n");
}

TEST(ReportVaultText, LocationsLoseTheirCredentials) {
  // The third case has an endpoint without a scheme and so depends on the extra S3 step. The last
  // is a plain path, whose "@" is part of a name and must stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3://bucket/p?region=x", "bucket/p on AWS S3"},
      {"s3://KEY:SECRET@bucket/p?endpoint=https://u:pw@host:9000/", "bucket/p on host:9000"},
      {"s3://bucket/p?region=x&endpoint=u:pw@host:9000&access=y", "bucket/p on host:9000"},
      {"s3://bucket?endpoint=http://host", "bucket on host"},
      {"file://u:pw@server/share/vault", "file://server/share/vault"},
      {"/home/me/vault@home", "/home/me/vault@home"},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(report_vault_text(location), want) << location;
}

TEST(StatusKeys, SortedByBytesWithoutRepos) {
  // Capitals come first in byte order: "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(status_keys({{"repos", "[]"}, {"b", "1"}, {"B", "2"}, {"a", "3"}}),
            (std::vector<std::string>{"B", "a", "b"}));
}

// The command writes the report beside where it goes and renames it there,
// never through a link, and answers the system's text when it cannot.
TEST(SaveDiagnostics, WritesAWholeFileAndNeverThroughALink) {
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
  commands::AppState app{{}, 2};
  auto save = [&](const fs::path& p) {
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash.
    return shown(call(app, "save_diagnostics", R"({"path":")" + p.string() + R"("})"));
  };

  fs::path report = home.dir() / "report.txt";
  // The old file is far longer than the new report, so writing over it in place would leave a tail
  // of "x" behind.
  test::write_text(report, std::string(100000, 'x'));
  ASSERT_EQ(save(report), "ok: null");
  EXPECT_TRUE(test::read_text(report).starts_with("Kestrune diagnostics, "));
  EXPECT_EQ(test::read_text(report).find("xxxx"), std::string::npos) << "an older, longer file is replaced whole";

  fs::path target = home.dir() / "precious";
  test::write_text(target, "mine");
  fs::create_symlink(target, home.dir() / "link.txt");
  // A link at the path is refused, not followed or replaced: the target keeps its text and the
  // link stays a link.
  EXPECT_EQ(save(home.dir() / "link.txt"), "error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::read_text(target), "mine");
  EXPECT_TRUE(fs::is_symlink(home.dir() / "link.txt"));

  EXPECT_EQ(save(home.dir() / "missing" / "r.txt"), "error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home.dir() / "missing"));
  // This runs after the good save and both failed ones, so it covers the cleanup of each.
  for (const auto& e : fs::directory_iterator(home.dir().str()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary sibling is left";
}

}  // namespace
}  // namespace kr::diag
