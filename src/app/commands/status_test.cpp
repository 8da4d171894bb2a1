// Folder status, overall state, vault labels, the activity feed and the
// repository records, on real state databases in a private data folder.
#include "app/commands/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;

TEST(StateWord, TheRulesInTheirOrder) {
  constexpr int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    StateInputs in;
    std::string_view word;
  };
  const Case cases[] = {
      {"paused wins over everything", {true, false, true, now - 100'000, now, 5}, "paused"},
      {"no heartbeat, running", {false, true, false, 0, now, 0}, "starting"},
      {"no heartbeat, running with an error", {false, true, true, 0, now, 0}, "error"},
      {"no heartbeat, not running", {false, false, false, 0, now, 0}, "error"},
      {"fresh, not running", {false, false, false, now - 1000, now, 0}, "error"},
      {"44999 ms old is fresh", {false, true, true, now - 44'999, now, 0}, "synced"},
      {"45000 ms old is stale", {false, true, false, now - 45'000, now, 0}, "starting"},
      {"45000 ms old with an error", {false, true, true, now - 45'000, now, 0}, "error"},
      {"a heartbeat in the future is fresh", {false, true, true, now + 3'600'000, now, 0}, "synced"},
      {"fresh with work", {false, true, false, now - 10, now, 1}, "syncing"},
      {"fresh, an old error and nothing to do", {false, true, true, now - 10, now, 0}, "synced"},
  };
  for (const Case& c : cases) EXPECT_EQ(state_word(c.in), c.word) << c.name;
}

TEST(StateWord, OverallTakesTheHighestRankAndTheLaterOnATie) {
  auto overall = [](std::vector<std::string> words) {
    std::vector<FolderStatus> folders;
    for (std::string& w : words) {
      folders.emplace_back();
      folders.back().state = std::move(w);
    }
    return overall_word(folders);
  };
  EXPECT_EQ(overall({}), "synced");
  EXPECT_EQ(overall({"syncing", "starting"}), "starting");
  EXPECT_EQ(overall({"starting", "syncing"}), "syncing");
  EXPECT_EQ(overall({"paused", "synced"}), "paused");
  EXPECT_EQ(overall({"synced", "paused"}), "paused");
  EXPECT_EQ(overall({"error", "syncing", "paused"}), "error");
  EXPECT_EQ(overall({"synced", "synced"}), "synced");
}

TEST(VaultLabel, S3LocationsNameBucketAndHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"s3://backups/laptop", "backups/laptop on AWS S3"},
      {"s3://backups?region=eu-west-1", "backups on AWS S3"},
      {"s3://backups?region=x&endpoint=https://minio.local:9000/", "backups on minio.local:9000"},
      {"s3://b/p?endpoint=http://http://h//&endpoint=other", "b/p on h"},
      {"s3://b?endpoint=", "b on "},
      {"s3://b?endpoint=https://key:secret@minio.local:9000", "b on minio.local:9000"},
      {"s3://b?endpoint=key:p@ss@h/x@y", "b on h/x@y"},
      {"/srv/vaults/code", "/srv/vaults/code"},
      {"file:///srv/v", "file:///srv/v"},
  };
  for (auto [location, label] : cases) EXPECT_EQ(vault_label(location), label) << location;
}

TEST(StatusNumber, DigitsWithAnOptionalPlus) {
  StatusMap m = {{"a", "+7"},  {"b", "-1"}, {"c", "7 "}, {"d", ""},  {"e", "+"},
                 {"f", "18446744073709551615"}, {"g", "18446744073709551616"}, {"h", "0x10"}, {"i", "007"}};
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"a", 7}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}, {"f", UINT64_MAX}, {"g", {}}, {"h", {}}, {"i", 7}, {"absent", {}}};
  for (auto [key, want] : cases) {
    EXPECT_EQ(status_size(m, key), want) << key;
    EXPECT_EQ(status_number(m, key), want.value_or(0)) << key;
  }
}

TEST(RepoRecords, ReadBackStrictly) {
  const std::string device = R"({"device":"laptop","head":"abc","state":"held","note":"n"})";
  struct Case {
    const char* name;
    std::string text;
    size_t records;
  };
  const Case cases[] = {
      {"an empty list", "[]", 0},
      {"only repo", R"([{"repo":"x"}])", 1},
      {"a device without branch, extra keys", R"([{"repo":"x","new":1,"devices":[)" + device.substr(0, device.size() - 1) + R"(,"k":[]}]}])", 1},
      {"nulls for the optional texts", R"([{"repo":"x","branch":null,"head":null,"busy":null}])", 1},
      {"one good, one without repo", R"([{"repo":"x"},{"branch":"main"}])", 0},
      {"a device without note", R"([{"repo":"x","devices":[{"device":"d","head":"h","state":"ahead"}]}])", 0},
      {"held -1", R"([{"repo":"x","held":-1}])", 0},
      {"held 1.5", R"([{"repo":"x","held":1.5}])", 0},
      {"a key twice", R"([{"repo":"x","repo":"y"}])", 0},
      {"null devices", R"([{"repo":"x","devices":null}])", 0},
      {"a record as an array", R"([["x"]])", 0},
      {"not a list", R"({"repo":"x"})", 0},
      {"not JSON", "[{", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_repos(c.text).size(), c.records) << c.name << ": " << c.text;

  auto one = parse_repos(R"([{"repo":"x","held":2,"heldWhy":["a","b"],"devices":[)" + device + "]}]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(answer_json(one), R"([{"repo":"x","branch":null,"head":null,"busy":null,"devices":[{"device":"laptop",)"
                              R"("branch":null,"head":"abc","state":"held","note":"n"}],"held":2,"heldWhy":["a","b"]}])");
}

// Folders whose state databases live in a private data folder of the test.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : data_("XDG_DATA_HOME") { ::setenv("XDG_DATA_HOME", (t_ / "data").c_str(), 1); }

  std::string folder(const std::string& name) { return (t_ / name).string(); }
  fs::path db_path(const std::string& folder) { return engine::state_db_path(folder); }
  state::StateDb make_db(const std::string& folder, const StatusMap& status = {}) {
    auto db = state::open(db_path(folder));
    EXPECT_TRUE(db);
    for (const auto& [k, v] : status) EXPECT_TRUE(db->status_set(k, v));
    return std::move(*db);
  }
  static std::string fresh() { return std::to_string(state::now_ms() - 1000); }

  test::TempDir t_;
  test::EnvGuard data_;
};

TEST_F(StatusTest, AMissingDatabaseIsStartingOrPausedAndIsNotCreated) {
  std::string f = folder("new");
  FolderStatus s = folder_status(f, false, false, "it failed", true);
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.name, "new");
  EXPECT_EQ(folder_status(f, true, false, std::nullopt, false).state, "paused");
  EXPECT_TRUE(activity_entries({{f, false}}, 10).empty());
  EXPECT_TRUE(folder_repos(f).empty());
  EXPECT_FALSE(fs::exists(db_path(f).parent_path())) << "a poll creates nothing";
}

TEST_F(StatusTest, ADatabaseThatCannotBeOpenedIsAnErrorEvenWhenPaused) {
  std::string f = folder("broken");
  fs::create_directories(db_path(f).parent_path());
  std::ofstream(db_path(f)) << std::string(4096, 'x');
  for (bool paused : {false, true}) {
    FolderStatus s = folder_status(f, paused, true, std::nullopt, true);
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("not a database"), std::string::npos) << *s.error;
  }
}

TEST_F(StatusTest, ValuesOfTheStatusTableAndMeta) {
  std::string f = folder("Code");
  {
    state::StateDb db = make_db(f, {{"pending", "+7"},
                                    {"inbox", "-1"},
                                    {"upload_queue", "0"},
                                    {"hot", "build/\r\nnode_modules/\n\nlast"},
                                    {"heartbeat_ms", fresh()},
                                    {"vault_stored_bytes", "1000"},
                                    {"vault_live_bytes", "x"},
                                    {"cleanup_held", "1700000000000"},
                                    {"repos", R"([{"repo":"a","held":3,"devices":[{"device":"d","head":"h","state":"held","note":""}]},)"
                                              R"({"repo":"b","held":1,"devices":[{"device":"d","head":"h","state":"ahead","note":""}]}])"}});
    ASSERT_TRUE(db.meta_set("device_name", "laptop"));
    ASSERT_TRUE(db.meta_set("repo_location", "s3://bucket/code?endpoint=https://s3.example:9000"));
    state::VersionStamp stamp{{}, "me", 1, std::nullopt};
    ASSERT_TRUE(db.record_capture("a.txt", 10, 1, state::Hash{}, stamp));
    ASSERT_TRUE(db.record_capture("b (conflict x).txt", 5, 1, state::Hash{}, stamp));
    ASSERT_TRUE(db.mark_uploaded("b (conflict x).txt", state::Hash{}, stamp.vv));
  }
  FolderStatus s = folder_status(f, false, true, "an old error", true);
  EXPECT_EQ(s.state, "syncing");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.device, "laptop");
  EXPECT_EQ(s.vault, "bucket/code on s3.example:9000");
  EXPECT_EQ(s.pending, 7u);
  EXPECT_EQ(s.incoming, 0u);
  EXPECT_EQ(s.busy, (std::vector<std::string>{"build/", "node_modules/", "", "last"}));
  EXPECT_EQ(s.uploading_files, 1u);
  EXPECT_EQ(s.uploading_bytes, 10u);
  EXPECT_EQ(s.tracked_files, 2u);
  EXPECT_EQ(s.tracked_bytes, 15u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.vault_stored_bytes, 1000u);
  EXPECT_EQ(s.vault_live_bytes, std::nullopt);
  EXPECT_EQ(s.cleanup_held_since_ms, 1700000000000u);
  EXPECT_EQ(s.repos, 2u);
  EXPECT_EQ(s.held, 4u);
  EXPECT_EQ(s.repos_attention, 1u);

  // Without detail only the cheap values are read.
  FolderStatus brief = folder_status(f, false, true, std::nullopt, false);
  EXPECT_EQ(brief.uploading_files, 1u);
  EXPECT_EQ(brief.tracked_files + brief.tracked_bytes + brief.conflicts + brief.repos + brief.held, 0u);
  EXPECT_EQ(brief.vault_stored_bytes, std::nullopt);

  // Totals that the engine keeps take the place of counting.
  {
    state::StateDb db = make_db(f, {{"tracked_files", "40"}, {"tracked_bytes", "400"}, {"unuploaded_files", "0"},
                                    {"unuploaded_bytes", "0"}, {"pending", "0"}});
  }
  s = folder_status(f, false, true, std::nullopt, true);
  EXPECT_EQ(s.tracked_files, 40u);
  EXPECT_EQ(s.uploading_files, 0u);
  EXPECT_EQ(s.state, "synced");

  // Without a vault nothing counts as uploading.
  { ASSERT_TRUE(make_db(f, {{"pending", "0"}}).meta_delete("repo_location")); }
  { ASSERT_TRUE(make_db(f, {}).execute_batch("DELETE FROM status WHERE key LIKE 'unuploaded%'")); }
  s = folder_status(f, false, true, std::nullopt, false);
  EXPECT_EQ(s.vault, std::nullopt);
  EXPECT_EQ(s.uploading_files, 0u);
  // Nothing of it reaches a vault: never "synced", and the text says what to do.
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, std::string(kNoVault));
  EXPECT_EQ(folder_status(f, true, false, std::nullopt, false).state, "paused");
}

TEST_F(StatusTest, AnErrorShowsTheRunnersTextOrThatTheEngineStopped) {
  std::string f = folder("f");
  { make_db(f, {{"heartbeat_ms", fresh()}}); }
  EXPECT_EQ(folder_status(f, false, false, std::nullopt, false).error, std::string(kEngineStopped));
  EXPECT_EQ(folder_status(f, false, false, "the vault is gone", false).error, "the vault is gone");
  { make_db(f, {{"heartbeat_ms", "0"}}); }
  EXPECT_EQ(folder_status(f, false, true, "the vault is gone", false).error, "the vault is gone");
  EXPECT_EQ(folder_status(f, true, false, "the vault is gone", false).error, std::nullopt);
}

TEST_F(StatusTest, ActivityMergesTheFoldersNewestFirst) {
  std::string a = folder("alpha"), b = folder("beta");
  for (auto [f, times] : {std::pair{a, std::vector<int64_t>{100, 300, 500}}, std::pair{b, std::vector<int64_t>{300, 400}}}) {
    state::StateDb db = make_db(f);
    for (int64_t at : times) {
      db.set_clock([at] { return at; });
      ASSERT_TRUE(db.log_append("captured", "p" + std::to_string(at), "d"));
    }
  }
  std::vector<config::FolderConfig> folders = {{a, false}, {folder("missing"), false}, {b, false}};
  auto shown = [](const std::vector<ActivityEntry>& es) {
    std::vector<std::string> out;
    for (const ActivityEntry& e : es) out.push_back(e.folder + " " + std::to_string(e.at_ms));
    return out;
  };
  EXPECT_EQ(shown(activity_entries(folders, 10)),
            (std::vector<std::string>{"alpha 500", "beta 400", "alpha 300", "beta 300", "alpha 100"}));
  EXPECT_EQ(shown(activity_entries(folders, 2)), (std::vector<std::string>{"alpha 500", "beta 400"}));
  EXPECT_TRUE(activity_entries(folders, 0).empty());
  EXPECT_EQ(answer_json(activity_entries(folders, 1)),
            R"([{"folder":"alpha","atMs":500,"kind":"captured","path":"p500","detail":"d","folderPath":")" + a + R"("}])");
}

TEST_F(StatusTest, TheCommandsReadTheConfiguredFolders) {
  std::string a = folder("a"), b = folder("b");
  {
    state::StateDb db = make_db(a, {{"heartbeat_ms", fresh()}, {"repos", R"([{"repo":""}])"}});
    ASSERT_TRUE(db.execute_batch("BEGIN"));
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(db.log_append("scanned", "", ""));
    ASSERT_TRUE(db.execute_batch("COMMIT"));
  }
  config::Config c;
  c.folders = {{a, false}, {b, true}};
  AppState app(c, 2);
  auto o = testing::call(app, "overview", "{}");
  ASSERT_TRUE(o) << o.error();
  auto v = json::parse(*o);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->find("folders")->items.size(), 2u);
  EXPECT_EQ(v->find("folders")->items[0].find("state")->text, "error") << "no runner: the engine stopped";
  EXPECT_EQ(v->find("folders")->items[0].find("repos")->text, "1") << "with detail";
  EXPECT_EQ(v->find("folders")->items[1].find("state")->text, "paused");
  EXPECT_EQ(v->find("state")->text, "error");
  EXPECT_EQ(testing::call(app, "repos", R"({"folder":")" + a + R"("})"),
            Answer(R"([{"repo":"","branch":null,"head":null,"busy":null,"devices":[],"held":0,"heldWhy":[]}])"));
  EXPECT_EQ(testing::call(app, "repos", R"({"folder":")" + b + R"("})"), Answer("[]"));
  auto feed = testing::call(app, "activity", R"({"limit":100000})");
  ASSERT_TRUE(feed);
  EXPECT_EQ(json::parse(*feed)->items.size(), 500u);
}

// The overview is made of what each folder's runner read last and opens no
// database while engines run: here a database that cannot be opened at all.
TEST_F(StatusTest, TheOverviewComesFromWhatTheRunnersKeepNotTheDatabase) {
  std::string a = folder("a"), b = folder("b");
  fs::create_directories(db_path(a));  // a folder where the file would be
  runner::FolderFacts facts;
  facts.status = {{"heartbeat_ms", fresh()}, {"pending", "2"}, {"tracked_files", "7"}, {"tracked_bytes", "70"},
                  {"unuploaded_files", "0"}, {"unuploaded_bytes", "0"}};
  facts.device_name = "laptop";
  facts.location = "/vaults/a";
  facts.conflicts = 1;
  config::Config c;
  c.folders = {{a, true}, {b, true}};
  AppState app(c, 2);
  runner::remember_facts(app.runners, a, facts);
  Overview o = overall_state(c.folders, app.runners, true);
  ASSERT_EQ(o.folders.size(), 2u);
  const FolderStatus& s = o.folders[0];
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.device, "laptop");
  EXPECT_EQ(s.vault, "/vaults/a");
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.tracked_files, 7u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(o.folders[1].state, "paused") << "no database, nothing read";
}

}  // namespace
}  // namespace kr::commands
