#include <gtest/gtest.h>

#include <set>
#include <string>

#include "account/device.h"
#include "app/commands/app_state.h"
#include "app/commands/results.h"
#include "app/commands/table.h"
#include "app/commands/testing.h"
#include "common/json.h"

namespace kr::commands {
namespace {

using testing::call;

Answer ok(std::string json) { return Answer(std::move(json)); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }
// The argument failure around a reason.
Answer bad(std::string_view key, std::string_view command, std::string_view reason) {
  return err(arg_failure(command, key, reason));
}
Answer missing(std::string_view key, std::string_view command) {
  return bad(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}
Answer not_built_yet(std::string_view command) { return err(std::string(command) + " is not built yet"); }

std::string s3(std::string_view extra = "") {
  return R"({"kind":"s3","bucket":"b","prefix":"p","endpoint":"","region":"","accessKeyId":"","secretAccessKey":"")" +
         std::string(extra) + "}";
}

TEST(CommandTable, FiftyNamesTwentyOneOnThePool) {
  const std::set<std::string_view> pool = {
      "save_diagnostics", "recovery_key",  "save_recovery_key", "change_passphrase", "vault_beside",
      "vaults_beside",    "add_folder_beside", "setup_create",  "setup_open",        "setup_join",
      "vault_exists",     "create_vault",  "add_folder",        "remove_folder",     "rename_device",
      "scan_folder",      "history_list",  "file_versions",     "restore_version",   "vault_settings",
      "set_vault_settings"};
  std::set<std::string_view> names, on_pool;
  for (const Command& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 5u) << c.name;
    EXPECT_LE(c.name.size(), 18u) << c.name;
    if (c.runs == Runs::Pool) on_pool.insert(c.name);
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(on_pool, pool);
}

TEST(Dispatch, NamesMatchWholeAndInTheirCase) {
  AppState app({}, 2);
  for (std::string_view name : {"Overview", "overview ", "overvie", "overviews", "", "window_shown\n"})
    EXPECT_EQ(testing::shown(call(app, name, "{}")), testing::shown(err("Command " + std::string(name) + " not found"))) << name;
}

// (command, payload) -> the exact answer, for every kind of argument; pool
// commands included, whose inputs a worker takes.
TEST(Dispatch, ArgumentsAreTakenInOrderAndTheFirstFailureAnswers) {
  const std::string bytes = "command rules expected a value for key folder but the IPC call used a bytes payload";
  struct Case {
    std::string_view command;
    std::string payload;
    Answer answer;
  };
  const Case cases[] = {
      // text
      {"rules", "{}", missing("folder", "rules")},
      {"rules", "[]", missing("folder", "rules")},
      {"rules", "\"folder\"", missing("folder", "rules")},
      {"rules", "not json", bad("folder", "rules", bytes)},
      {"rules", R"({"folder":4242})", bad("folder", "rules", "invalid type: integer, expected a string")},
      {"rules", R"({"folder":null})", bad("folder", "rules", "invalid type: null, expected a string")},
      {"rules", R"({"folder":["a"]})", bad("folder", "rules", "invalid type: sequence, expected a string")},
      {"rules", R"({"folder":"","extra":4242})", not_built_yet("rules")},
      {"save_rules", R"({"text":"x"})", missing("folder", "save_rules")},
      {"save_rules", R"({"folder":"f"})", missing("text", "save_rules")},
      {"change_passphrase", R"({"folder":"f","passphrase":42424242})",
       bad("passphrase", "change_passphrase", "invalid type: integer, expected a string")},
      // optional text: missing and null both mean none
      {"add_folder", "{}", missing("folder", "add_folder")},
      {"add_folder", R"({"folder":"f","storage":)" + s3() + R"(,"passphrase":"p","deviceName":"d"})",
       not_built_yet("add_folder")},
      {"add_folder", R"({"folder":"f","storage":)" + s3() + R"(,"passphrase":"p","recoveryKey":null,"deviceName":"d"})",
       not_built_yet("add_folder")},
      {"add_folder", R"({"folder":"f","storage":)" + s3() + R"(,"passphrase":"p","recoveryKey":4242,"deviceName":"d"})",
       bad("recoveryKey", "add_folder", "invalid type: integer, expected a string")},
      {"add_folder_beside", R"({"from":"a","location":false,"name":"n","folder":"f","passphrase":"p","deviceName":"d"})",
       bad("location", "add_folder_beside", "invalid type: boolean, expected a string")},
      {"add_folder_beside", "not json", bad("from", "add_folder_beside",
                                            "command add_folder_beside expected a value for key from but the IPC "
                                            "call used a bytes payload")},
      // boolean
      {"set_paused", R"({"folder":"f"})", missing("paused", "set_paused")},
      {"set_paused", R"({"folder":"f","paused":"true"})",
       bad("paused", "set_paused", "invalid type: string, expected a boolean")},
      {"set_paused", R"({"folder":"f","paused":1})", bad("paused", "set_paused", "invalid type: integer, expected a boolean")},
      {"set_paused", R"({"folder":"f","paused":false})", not_built_yet("set_paused")},
      {"scan_folder", R"({"folder":"f"})", missing("measure", "scan_folder")},
      // count
      {"activity", R"({"limit":-1})", bad("limit", "activity", "invalid value: negative integer, expected u64")},
      {"activity", R"({"limit":2.5})", bad("limit", "activity", "invalid type: floating point, expected u64")},
      {"activity", R"({"limit":1e2})", bad("limit", "activity", "invalid type: floating point, expected u64")},
      {"activity", R"({"limit":"500"})", bad("limit", "activity", "invalid type: string, expected u64")},
      {"activity", R"({"limit":18446744073709551616})",
       bad("limit", "activity", "invalid value: integer out of range, expected u64")},
      {"activity", R"({"limit":0})", not_built_yet("activity")},
      {"activity", R"({"limit":18446744073709551615})", not_built_yet("activity")},
      // days, and the task's own bound
      {"set_vault_settings", R"({"folder":"f","keepDays":4294967296})",
       bad("keepDays", "set_vault_settings", "invalid value: integer out of range, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":-1})",
       bad("keepDays", "set_vault_settings", "invalid value: negative integer, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":30.0})",
       bad("keepDays", "set_vault_settings", "invalid type: floating point, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":4294967295})", err("at most 3650 days")},
      {"set_vault_settings", R"({"folder":"f","keepDays":3651})", err("at most 3650 days")},
      {"set_vault_settings", R"({"folder":"f","keepDays":3650})", not_built_yet("set_vault_settings")},
      // StorageInput
      {"vault_exists", "{}", missing("storage", "vault_exists")},
      {"vault_exists", R"({"storage":"s3"})",
       bad("storage", "vault_exists", "invalid type: string, expected struct StorageInput")},
      {"vault_exists", R"({"storage":{"bucket":"b"}})", bad("storage", "vault_exists", "missing field `kind`")},
      {"vault_exists", R"({"storage":{"kind":3}})", bad("storage", "vault_exists", "invalid type: integer, expected a string")},
      {"vault_exists", R"({"storage":{"kind":"S3"}})",
       bad("storage", "vault_exists", "unknown variant, expected `s3` or `folder`")},
      {"vault_exists", R"({"storage":{"kind":"Folder","path":"/v"}})",
       bad("storage", "vault_exists", "unknown variant, expected `s3` or `folder`")},
      {"vault_exists", R"({"storage":{"kind":"folder","kind":"s3"}})",
       bad("storage", "vault_exists", "duplicate field `kind`")},
      {"vault_exists", R"({"storage":{"kind":"s3","bucket":"b","endpoint":"","accessKeyId":"","secretAccessKey":""}})",
       bad("storage", "vault_exists", "missing field `prefix`")},
      {"vault_exists", R"({"storage":{"secretAccessKey":4242,"kind":"s3"}})",
       bad("storage", "vault_exists", "invalid type: integer, expected a string")},
      {"vault_exists",
       R"({"storage":{"kind":"s3","bucket":"b","prefix":"p","endpoint":"","region":"","accessKeyId":null,"secretAccessKey":""}})",
       bad("storage", "vault_exists", "invalid type: null, expected a string")},
      {"vault_exists", R"({"storage":)" + s3(R"(,"bucket":"again")") + "}",
       bad("storage", "vault_exists", "duplicate field `bucket`")},
      {"vault_exists", R"({"storage":{"kind":"folder"}})", bad("storage", "vault_exists", "missing field `path`")},
      {"vault_exists", R"({"storage":{"kind":"folder","path":4242}})",
       bad("storage", "vault_exists", "invalid type: integer, expected a string")},
      {"vault_exists", R"({"storage":["folder","/v"]})",
       bad("storage", "vault_exists", "invalid type: sequence, expected struct StorageInput")},
      {"vault_exists", R"({"storage":)" + s3(R"(,"path":4242,"other":[1])") + "}", err("no storage in this test")},
      {"vault_exists", R"({"storage":{"path":"","kind":"folder","bucket":4242}})",
       err("cannot make an empty path absolute")},
      {"create_vault", R"({"storage":{"kind":"folder","path":""}})", missing("passphrase", "create_vault")},
      // list of Chosen
      {"setup_join", R"({"deviceName":"d"})", missing("folders", "setup_join")},
      {"setup_join", R"({"folders":{"index":0,"path":"a"},"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: map, expected a sequence")},
      {"setup_join", R"({"folders":[]})", missing("deviceName", "setup_join")},
      {"setup_join", R"({"folders":[4242],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: integer, expected struct Chosen")},
      {"setup_join", R"({"folders":[{}],"deviceName":"d"})", bad("folders", "setup_join", "missing field `index`")},
      {"setup_join", R"({"folders":[{"index":0}],"deviceName":"d"})", bad("folders", "setup_join", "missing field `path`")},
      {"setup_join", R"({"folders":[{"index":-1,"path":"a"}],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid value: negative integer, expected u64")},
      {"setup_join", R"({"folders":[{"index":1.0,"path":"a"}],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: floating point, expected u64")},
      {"setup_join", R"({"folders":[{"index":1.5,"path":"a"}],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: floating point, expected u64")},
      {"setup_join", R"({"folders":[{"index":"1","path":"a"}],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: string, expected u64")},
      {"setup_join", R"({"folders":[{"index":0,"path":4242}],"deviceName":"d"})",
       bad("folders", "setup_join", "invalid type: integer, expected a string")},
      {"setup_join", R"({"folders":[{"index":0,"path":"a"},{"index":1}],"deviceName":"d"})",
       bad("folders", "setup_join", "missing field `path`")},
      {"setup_join", R"({"folders":[{"index":0,"path":"a","x":1},{"path":"b","index":7}],"deviceName":"d"})",
       not_built_yet("setup_join")},
      {"setup_join", R"({"folders":[],"deviceName":""})", not_built_yet("setup_join")},
  };
  AppState app({}, 2);
  app.account.open_storage = [](const account::VaultTarget&) -> AppResult<std::unique_ptr<store::Storage>> {
    return std::unexpected(AppError("no storage in this test"));
  };
  for (const Case& c : cases) {
    Answer got = call(app, c.command, c.payload);
    EXPECT_EQ(testing::shown(got), testing::shown(c.answer)) << c.command << " " << c.payload;
    // A value never reaches an error text.
    if (!got) {
      EXPECT_EQ(got.error().find("4242"), std::string::npos) << got.error();
    }
  }
}

TEST(Dispatch, CommandsWithoutArgumentsIgnoreThePayload) {
  AppState app({}, 2);
  const std::string rules = answer_json(BuiltinRules{});
  for (std::string_view payload : {"{}", R"({"folder":5})", "[1,2]", "null", "raw \x01 bytes"}) {
    EXPECT_EQ(call(app, "builtin_rules", payload), ok(rules)) << payload;
    EXPECT_EQ(call(app, "window_shown", payload), ok("false")) << payload;
    EXPECT_EQ(call(app, "copy_stop", payload), ok("null")) << payload;
  }
}

TEST(OwnBodies, WindowShownFollowsTheFlagAndCopyStopSetsItsFlag) {
  AppState app({}, 2);
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("false"));
  app.window_shown = true;
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("true"));
  app.window_shown = false;
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("false"));

  EXPECT_FALSE(app.copy_stop.load());
  EXPECT_EQ(call(app, "copy_stop", "{}"), ok("null"));
  EXPECT_TRUE(app.copy_stop.load());
  EXPECT_EQ(call(app, "copy_stop", "{}"), ok("null"));
  EXPECT_TRUE(app.copy_stop.load());

  Answer name = call(app, "computer_name", "not json");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, answer_json(account::default_device_name()));
}

TEST(OwnBodies, BuiltinRulesListTheScannersTablesInOrder) {
  AppState app({}, 2);
  Answer a = call(app, "builtin_rules", "{}");
  ASSERT_TRUE(a.has_value());
  auto v = json::parse(*a);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "projects");
  EXPECT_EQ(v->members[1].first, "anywhere");
  EXPECT_EQ(v->members[2].first, "signatures");
  EXPECT_EQ(v->members[3].first, "clutter");
  const auto& projects = v->members[0].second.items;
  const auto& anywhere = v->members[1].second.items;
  const auto& signatures = v->members[2].second.items;
  const auto& clutter = v->members[3].second.items;
  ASSERT_EQ(projects.size(), 80u);
  EXPECT_EQ(anywhere.size(), 91u);
  ASSERT_EQ(signatures.size(), 7u);
  ASSERT_EQ(clutter.size(), 58u);
  EXPECT_EQ(clutter.front().text, "Thumbs.db");
  EXPECT_EQ(clutter[23].text, ".swp");  // the suffixes follow the 23 names
  EXPECT_EQ(clutter[41].text, "~$");    // then the 17 prefixes
  EXPECT_EQ(clutter.back().text, ".nfs");
  EXPECT_EQ(anywhere.front().text, "node_modules");
  EXPECT_EQ(anywhere.back().text, ".dropbox.cache");
  EXPECT_EQ(signatures[3].text, "conda-meta/");
  EXPECT_EQ(signatures[5].text, "build.ninja + .ninja_log");
  EXPECT_EQ(projects.front().find("name")->text, "node");
  EXPECT_EQ(projects.back().find("name")->text, "pelican");

  EXPECT_NE(a->find(R"({"name":"yarn","markers":["@.yarn"],"generated":["unplugged"]})"), std::string::npos);
  EXPECT_NE(a->find(R"({"name":"rust","markers":["Cargo.toml"],"generated":["target"]})"), std::string::npos);
  EXPECT_NE(a->find(R"({"name":"xcode","markers":["*.xcodeproj/","*.xcworkspace/"],"generated":["DerivedData","build"]})"),
            std::string::npos);
  const auto& node_generated = projects[0].find("generated")->items;
  ASSERT_EQ(node_generated.size(), 30u);
  EXPECT_EQ(node_generated.front().text, ".next");
  EXPECT_EQ(node_generated.back().text,
            "build!electron-builder.yml|electron-builder.yaml|electron-builder.json|electron-builder.json5|"
            "electron-builder.toml|electron-builder.config.js|electron-builder.config.ts");
}

}  // namespace
}  // namespace kr::commands
