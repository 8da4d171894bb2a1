/*
 * Checks the command table and the dispatcher from the page's side: a name and a JSON text go in,
 * and the exact answer text is compared. A golden table repeats each command's name, its place to
 * run and its arguments in order, and loops over it build the payloads for missing, wrong and
 * valid inputs. Hand-written cases then cover the details of each argument kind, odd payloads, and
 * the few commands whose bodies work on an empty app. Most tests build a fresh app, so flags
 * raised in one do not reach another.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <span>
#include <atomic>
#include <thread>
#include <vector>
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
  // The key comes first in these helpers and the command second, while arg_failure takes them the
  // other way round.
  return err(arg_failure(command, key, reason));
}
// The reason names the command and key itself, and bad() then wraps it with both again, as the
// dispatcher's own text does.
Answer missing(std::string_view key, std::string_view command) {
  return bad(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

// A complete S3 storage object with empty credentials. The extra text lands behind the last
// member, so it must begin with a comma, as in ,"path":4242.
std::string s3(std::string_view extra = "") {
  return R"({"kind":"s3","bucket":"b","prefix":"p","endpoint":"","region":"","accessKeyId":"","secretAccessKey":"")" +
         std::string(extra) + "}";
}

// One entry for each way an argument is read. A new entry needs a case in both good_value and
// wrong_value, whose fallbacks return empty texts that make no valid payload.
enum class Kind { Text, OptionalText, Flag, Count, Days, Storage, ChosenList };

// What the tests expect of one command. The argument order counts: a failure is reported for the
// first bad argument, so payloads are built up in this order.
struct Row {
  std::string_view name;
  Runs runs;
  std::vector<std::pair<std::string_view, Kind>> args;  // in the order they are taken
};

// The page's 50 commands: where each runs and its arguments in order.
const std::vector<Row>& golden_table() {
  using enum Kind;
  constexpr Runs now = Runs::AtOnce, pool = Runs::Pool;
  // Built once and kept for the whole run, so the returned reference stays good. The rows follow
  // the order of the real table, because tests compare and index the two side by side.
  static const std::vector<Row> rows = {
      {"overview", now, {}},
      {"activity", now, {{"limit", Count}}},
      {"computer_name", now, {}},
      {"app_info", now, {}},
      {"save_diagnostics", pool, {{"path", Text}}},
      {"recovery_key", pool, {{"folder", Text}}},
      {"save_recovery_key", pool, {{"folder", Text}, {"path", Text}}},
      {"change_passphrase", pool, {{"folder", Text}, {"passphrase", Text}}},
      {"rules", pool, {{"folder", Text}}},
      {"builtin_rules", now, {}},
      {"save_rules", pool, {{"folder", Text}, {"text", Text}}},
      {"vault_beside", pool, {{"from", Text}, {"name", Text}}},
      {"vaults_beside", pool, {{"from", Text}}},
      {"add_folder_beside", pool,
       {{"from", Text}, {"location", OptionalText}, {"name", Text}, {"folder", Text}, {"passphrase", Text},
        {"deviceName", Text}}},
      {"autostart", now, {}},
      {"set_autostart", now, {{"on", Flag}}},
      {"update_status", now, {}},
      {"update_check", now, {}},
      {"update_install", now, {}},
      {"set_auto_update", now, {{"on", Flag}}},
      {"setup_create", pool, {}},
      {"save_setup_text", now, {{"path", Text}, {"text", Text}}},
      {"read_setup_file", now, {{"path", Text}}},
      {"setup_open", pool, {{"text", Text}, {"code", Text}}},
      {"setup_join", pool, {{"folders", ChosenList}, {"deviceName", Text}}},
      {"copy_start", now, {{"folder", Text}, {"prefix", Text}, {"target", Text}}},
      {"copy_progress", now, {}},
      {"copy_stop", now, {}},
      {"copy_reveal", now, {}},
      {"open_logs", now, {}},
      {"vault_exists", pool, {{"storage", Storage}}},
      {"create_vault", pool, {{"storage", Storage}, {"passphrase", Text}}},
      {"add_folder", pool,
       {{"folder", Text}, {"storage", Storage}, {"passphrase", Text}, {"recoveryKey", OptionalText},
        {"deviceName", Text}}},
      {"set_paused", now, {{"folder", Text}, {"paused", Flag}}},
      {"remove_folder", pool, {{"folder", Text}}},
      {"rename_device", pool, {{"folder", Text}, {"name", Text}}},
      {"scan_folder", pool, {{"folder", Text}, {"measure", Flag}}},
      {"explain_path", pool, {{"folder", Text}, {"path", Text}}},
      {"repos", now, {{"folder", Text}}},
      {"history_list", pool, {{"folder", Text}}},
      {"file_versions", pool, {{"folder", Text}, {"path", Text}}},
      {"restore_version", pool, {{"folder", Text}, {"path", Text}, {"id", Text}, {"replace", Flag}}},
      {"vault_settings", pool, {{"folder", Text}}},
      {"set_vault_settings", pool, {{"folder", Text}, {"keepDays", Days}}},
      {"list_conflicts", pool, {{"folder", Text}}},
      {"resolve_conflict", pool, {{"folder", Text}, {"copy", Text}, {"keepCopy", Flag}}},
      {"open_path", pool, {{"path", Text}}},
      {"open_site", now, {{"page", Text}}},
      {"reveal_path", pool, {{"path", Text}}},
      {"window_shown", now, {}},
  };
  return rows;
}

// Joins the name and the place to run in one text, so a mismatch prints as words that can be read.
std::string shown_row(std::string_view name, Runs runs) {
  return std::string(name) + (runs == Runs::Pool ? " on the pool" : " at once");
}

TEST(CommandTable, FiftyNamesEachRunningWhereTheTableSays) {
  std::vector<std::string> want, got;
  for (const Row& r : golden_table()) want.push_back(shown_row(r.name, r.runs));
  for (const Command& c : command_table()) got.push_back(shown_row(c.name, c.runs));
  // Comparing whole lists also fixes the order, which the test of take_inputs needs when it uses
  // one index for both tables.
  EXPECT_EQ(got, want);
  ASSERT_EQ(want.size(), 50u);
  // With 50 commands in all, this leaves 22 that run at once. Moving a command between the two
  // changes this count as well as its row.
  EXPECT_EQ(std::count_if(golden_table().begin(), golden_table().end(), [](const Row& r) { return r.runs == Runs::Pool; }),
            28);
}

// A value of the kind, and one of the wrong JSON kind with the reader's text.
std::string_view good_value(Kind k) {
  // The texts are valid JSON values and are pasted into a payload as they stand, quotes included.
  switch (k) {
    case Kind::Text: return R"("t")";
    case Kind::OptionalText: return R"("o")";
    case Kind::Flag: return "true";
    case Kind::Count: return "5";
    case Kind::Days: return "30";
    case Kind::Storage: return R"({"kind":"folder","path":"/v"})";
    case Kind::ChosenList: return "[]";
  }
  return "";
}
// Returns the value and the reason expected for it. Most kinds get the number 7; the two number
// kinds get the text "7" instead, which shows that digits inside a string are not converted.
std::pair<std::string_view, std::string_view> wrong_value(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptionalText: return {"7", "invalid type: integer, expected a string"};
    case Kind::Flag: return {"7", "invalid type: integer, expected a boolean"};
    case Kind::Count: return {R"("7")", "invalid type: string, expected u64"};
    case Kind::Days: return {R"("7")", "invalid type: string, expected u32"};
    case Kind::Storage: return {"7", "invalid type: integer, expected struct StorageInput"};
    case Kind::ChosenList: return {"7", "invalid type: integer, expected a sequence"};
  }
  return {};
}

// One call through the real dispatcher, with where and when it was answered.
struct Traced {
  Answer answer;
  // True when the reply came while dispatch was still running.
  bool before_return = false;
  // True when the reply came on the thread that called dispatch.
  bool on_caller = false;
};
Traced traced_call(AppState& app, std::string_view name, std::string_view args) {
  // Atomic because a worker may read it in the reply while the calling thread sets it.
  std::atomic<bool> returned{false};
  const std::thread::id caller = std::this_thread::get_id();
  Traced t;
  t.answer = testing::answer_of([&](Reply r) {
    dispatch(app, name, args, [&, r = std::move(r)](Answer a) {
      // Both facts are recorded before the answer is passed on, since passing it on may let the
      // waiting caller continue.
      t.before_return = !returned.load();
      t.on_caller = std::this_thread::get_id() == caller;
      r(std::move(a));
    });
    // Set only once dispatch has returned. A reply that still finds it false came from within the
    // call.
    returned = true;
  });
  return t;
}

// Every command with arguments, through the real dispatcher: with the keys
// before it given, each required key missing and each key of the wrong kind
// answers its own failure, so no body runs; at-once commands answer on the
// calling thread before dispatch returns, pool commands on a worker.
TEST(Dispatch, EveryCommandTakesItsArgumentsInOrderAndOfTheirKinds) {
  AppState app({}, 2);
  int checked = 0;
  for (const Row& row : golden_table()) {
    // A command that takes nothing has no argument failure to provoke; such commands have their
    // own test below.
    if (row.args.empty()) continue;
    std::vector<std::pair<std::string, Answer>> cases;
    // A payload that is no JSON at all fails on the first argument, whatever its kind.
    cases.emplace_back("not json", bad(row.args[0].first, row.name,
                                       "command " + std::string(row.name) + " expected a value for key " +
                                           std::string(row.args[0].first) + " but the IPC call used a bytes payload"));
    std::string given;  // the members before key i, valid
    for (const auto& [key, kind] : row.args) {
      // An optional text may be left out without a failure, so it gets only the case of the wrong
      // kind.
      if (kind != Kind::OptionalText) cases.emplace_back("{" + given + "}", missing(key, row.name));
      auto [wrong, reason] = wrong_value(kind);
      std::string member = "\"" + std::string(key) + "\":";
      // The members before this one are valid, so the failure can only come from this key. For
      // set_paused this makes {"folder":7}, and a round later {"folder":"t","paused":7}.
      cases.emplace_back("{" + given + (given.empty() ? "" : ",") + member + std::string(wrong) + "}",
                         bad(key, row.name, reason));
      // The key now joins the valid part for the next round. After the last round the payload
      // would be complete, but it is never sent, so no command body runs.
      given += (given.empty() ? "" : ",") + member + std::string(good_value(kind));
    }
    for (const auto& [payload, want] : cases) {
      Traced t = traced_call(app, row.name, payload);
      EXPECT_EQ(testing::shown(t.answer), testing::shown(want)) << row.name << " " << payload;
      bool at_once = row.runs == Runs::AtOnce;
      // A pool command's worker may answer before dispatch returns, or after.
      if (at_once) {
        EXPECT_TRUE(t.before_return) << row.name << " " << payload;
      }
      // This holds for both kinds: a command that runs at once answers on the calling thread and a
      // pool command does not.
      EXPECT_EQ(t.on_caller, at_once) << row.name << " " << payload;
      ++checked;
    }
  }
  // Guards against loops that pass because they checked almost nothing. A command with two
  // required arguments adds five cases: one for the text that is not JSON and two for each
  // argument.
  EXPECT_GT(checked, 100);
}

// Taking only the inputs answers what the dispatcher answers for a bad input
// and runs no body for good ones: copy_stop's flag stays down until a real call.
TEST(TakeInputs, FailsAsTheDispatcherDoesAndNeverRunsABody) {
  AppState app({}, 2);
  const std::vector<Row>& rows = golden_table();
  std::span<const Command> table = command_table();
  // An assertion that stops the test, since the loop uses the same index for both tables.
  ASSERT_EQ(rows.size(), table.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Joins all arguments of the row, optional ones too, into one complete payload.
    std::string good;
    for (const auto& [key, kind] : rows[i].args)
      good += (good.empty() ? "" : ",") + ("\"" + std::string(key) + "\":") + std::string(good_value(kind));
    // No value means that all inputs were accepted. The body must still not have run, although
    // nothing was wrong with the call.
    EXPECT_EQ(take_inputs(table[i], app, Call(rows[i].name, "{" + good + "}")), std::nullopt) << rows[i].name;
    if (rows[i].args.empty()) continue;
    // Expects the first argument to be a required one, which holds for each row of the table. A
    // row that began with an optional argument would need a different expectation here.
    EXPECT_EQ(take_inputs(table[i], app, Call(rows[i].name, "{}")), missing(rows[i].args[0].first, rows[i].name).error())
        << rows[i].name;
  }
  // copy_stop was among the commands above, so a body run by take_inputs would have raised this
  // flag. The real call that follows proves that the flag does react.
  EXPECT_FALSE(app.copy->stop.load());
  EXPECT_EQ(call(app, "copy_stop", "{}"), ok("null"));
  EXPECT_TRUE(app.copy->stop.load());
}

TEST(Dispatch, NamesMatchWholeAndInTheirCase) {
  AppState app({}, 2);
  // The names miss by case, by a space, by one letter too few or too many, by being empty and by a
  // line break at the end. The answer repeats the name unchanged.
  for (std::string_view name : {"Overview", "overview ", "overvie", "overviews", "", "window_shown\n"})
    EXPECT_EQ(testing::shown(call(app, name, "{}")), testing::shown(err("Command " + std::string(name) + " not found"))) << name;
}

// (command, payload) -> the exact answer, for every kind of argument; pool
// commands included, whose inputs a worker takes.
TEST(Dispatch, ArgumentsAreTakenInOrderAndTheFirstFailureAnswers) {
  // The reason for a payload that is not JSON, for the command "rules" and its key "folder". Other
  // commands need their own text, as the add_folder_beside case shows.
  const std::string bytes = "command rules expected a value for key folder but the IPC call used a bytes payload";
  // A case can prove two things: an argument failure shows which check stopped it, and an error
  // from the task itself, such as "not a synced folder", shows that all inputs were taken. An
  // unknown extra key is ignored.
  struct Case {
    std::string_view command;
    std::string payload;
    Answer answer;
  };
  // Valid JSON without the key, such as [] or a bare string, counts as a missing key; only text
  // that is not JSON counts as bytes. Numbers are tried at their limits: 18446744073709551615 fits
  // u64 and one more does not, while 4294967295 fits u32 and is then refused by the bound of 3650
  // days. A number with a fraction or exponent is refused even if its value is whole, as 30.0 and
  // 1e2 show. Fields of the other storage kind are ignored, even with a wrong type, but a repeated
  // field is refused.
  const Case cases[] = {
      // text
      {"rules", "{}", missing("folder", "rules")},
      {"rules", "[]", missing("folder", "rules")},
      {"rules", "\"folder\"", missing("folder", "rules")},
      {"rules", "not json", bad("folder", "rules", bytes)},
      {"rules", R"({"folder":4242})", bad("folder", "rules", "invalid type: integer, expected a string")},
      {"rules", R"({"folder":null})", bad("folder", "rules", "invalid type: null, expected a string")},
      {"rules", R"({"folder":["a"]})", bad("folder", "rules", "invalid type: sequence, expected a string")},
      {"rules", R"({"folder":"","extra":4242})", err("not a synced folder")},
      {"save_rules", R"({"text":"x"})", missing("folder", "save_rules")},
      {"save_rules", R"({"folder":"f"})", missing("text", "save_rules")},
      {"change_passphrase", R"({"folder":"f","passphrase":42424242})",
       bad("passphrase", "change_passphrase", "invalid type: integer, expected a string")},
      // optional text: missing and null both mean none
      {"add_folder", "{}", missing("folder", "add_folder")},
      {"add_folder", R"({"folder":"f","storage":)" + s3() + R"(,"passphrase":"p","deviceName":"d"})",
       err(std::filesystem::current_path().string() + "/f is not a folder")},
      {"add_folder", R"({"folder":"f","storage":)" + s3() + R"(,"passphrase":"p","recoveryKey":null,"deviceName":"d"})",
       err(std::filesystem::current_path().string() + "/f is not a folder")},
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
      {"set_paused", R"({"folder":"f","paused":false})", err("not a synced folder")},
      {"scan_folder", R"({"folder":"f"})", missing("measure", "scan_folder")},
      // count
      {"activity", R"({"limit":-1})", bad("limit", "activity", "invalid value: negative integer, expected u64")},
      {"activity", R"({"limit":2.5})", bad("limit", "activity", "invalid type: floating point, expected u64")},
      {"activity", R"({"limit":1e2})", bad("limit", "activity", "invalid type: floating point, expected u64")},
      {"activity", R"({"limit":"500"})", bad("limit", "activity", "invalid type: string, expected u64")},
      {"activity", R"({"limit":18446744073709551616})",
       bad("limit", "activity", "invalid value: integer out of range, expected u64")},
      {"activity", R"({"limit":0})", ok("[]")},
      {"activity", R"({"limit":18446744073709551615})", ok("[]")},
      // days, and the task's own bound
      {"set_vault_settings", R"({"folder":"f","keepDays":4294967296})",
       bad("keepDays", "set_vault_settings", "invalid value: integer out of range, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":-1})",
       bad("keepDays", "set_vault_settings", "invalid value: negative integer, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":30.0})",
       bad("keepDays", "set_vault_settings", "invalid type: floating point, expected u32")},
      {"set_vault_settings", R"({"folder":"f","keepDays":4294967295})", err("at most 3650 days")},
      {"set_vault_settings", R"({"folder":"f","keepDays":3651})", err("at most 3650 days")},
      {"set_vault_settings", R"({"folder":"f","keepDays":3650})", err("this folder isn't syncing with a vault")},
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
       err("open the setup text first")},
      {"setup_join", R"({"folders":[],"deviceName":""})", err("open the setup text first")},
  };
  // One app serves all cases, so none may leave state that a later one notices. The last
  // setup_join cases, for example, expect that no setup text was opened before.
  AppState app({}, 2);
  // Replaces the way to a real storage with a fixed failure. A case that ends in this text has had
  // its storage input accepted, and no network is needed.
  app.account.open_storage = [](const account::VaultTarget&) -> AppResult<std::unique_ptr<store::Storage>> {
    return std::unexpected(AppError("no storage in this test"));
  };
  for (const Case& c : cases) {
    Answer got = call(app, c.command, c.payload);
    EXPECT_EQ(testing::shown(got), testing::shown(c.answer)) << c.command << " " << c.payload;
    // A value never reaches an error text.
    if (!got) {
      // Wrong values in the cases are mostly written with 4242, a number that the expected texts
      // do not contain. If it turns up in an error, the reader has repeated what the page sent,
      // which could be a passphrase or a key.
      EXPECT_EQ(got.error().find("4242"), std::string::npos) << got.error();
    }
  }
}

// Any payload, also one the JSON reader refuses (nested far too deep, a lone
// surrogate): a command that reads no key answers as usual, one that reads a
// key answers its argument failure, and nothing overflows a stack.
TEST(Dispatch, CommandsWithoutArgumentsIgnoreThePayload) {
  AppState app({}, 2);
  // The expected answer is made from the same type that the command answers with, so this test is
  // about the payload being ignored and not about the rules themselves.
  const std::string rules = answer_json(BuiltinRules{});
  // 10000 objects nested in one another, 110001 bytes in all. A reader that went down one call per
  // level without a limit could run out of stack here.
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 10000; ++i) d += R"({"folder":)";
    return d + "0" + std::string(10000, '}');
  }();
  const std::string unread = "command rules expected a value for key folder but the IPC call used a bytes payload";
  // The first six payloads are valid JSON of different shapes. The last four are refused by the
  // reader: raw bytes, a lone surrogate by itself, one inside an object, and the deep nesting.
  for (std::string_view payload : {std::string_view("{}"), std::string_view(R"({"folder":5})"), std::string_view("[1,2]"),
                                   std::string_view("null"), std::string_view("5"), std::string_view(R"("text")"),
                                   std::string_view("raw \x01 bytes"), std::string_view(R"("\udc00")"),
                                   std::string_view(R"({"folder":"\udc00"})"), std::string_view(deep)}) {
    // Only the first 40 bytes go into a failure message, because the deep payload would flood the
    // output.
    const std::string shown = std::string(payload.substr(0, 40));
    EXPECT_EQ(call(app, "builtin_rules", payload), ok(rules)) << shown;
    EXPECT_EQ(call(app, "window_shown", payload), ok("false")) << shown;
    EXPECT_EQ(call(app, "copy_stop", payload), ok("null")) << shown;
    // An app without folders reports "synced" and an empty list.
    EXPECT_EQ(call(app, "overview", payload), ok(R"({"folders":[],"state":"synced"})")) << shown;
    EXPECT_EQ(call(app, "computer_name", payload), ok(answer_json(account::default_device_name()))) << shown;
    // Picks out exactly the four refused payloads. The size test stands for the deep one, as the
    // others are far shorter than 100 bytes. Here "rules", which does read a key, must answer as
    // it does for raw bytes and not claim that the key is missing.
    if (payload.starts_with("raw") || payload.find("udc00") != std::string_view::npos || payload.size() > 100) {
      EXPECT_EQ(call(app, "rules", payload), bad("folder", "rules", unread)) << shown;
    }
  }
}

TEST(OwnBodies, WindowShownFollowsTheFlagAndCopyStopSetsItsFlag) {
  AppState app({}, 2);
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("false"));
  // The test sets the flag directly in the app; the command only reports it, in both directions.
  app.window_shown = true;
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("true"));
  app.window_shown = false;
  EXPECT_EQ(call(app, "window_shown", "{}"), ok("false"));

  EXPECT_FALSE(app.copy->stop.load());
  EXPECT_EQ(call(app, "copy_stop", "{}"), ok("null"));
  EXPECT_TRUE(app.copy->stop.load());
  // A second stop finds the flag already up and must answer the same and leave it up.
  EXPECT_EQ(call(app, "copy_stop", "{}"), ok("null"));
  EXPECT_TRUE(app.copy->stop.load());

  // The payload is not JSON, yet the call succeeds because this command reads no argument.
  Answer name = call(app, "computer_name", "not json");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, answer_json(account::default_device_name()));
}

TEST(OwnBodies, BuiltinRulesListTheScannersTablesInOrder) {
  AppState app({}, 2);
  Answer a = call(app, "builtin_rules", "{}");
  ASSERT_TRUE(a.has_value());
  // The lists taken below are references into this parsed value, so it has to stay alive until the
  // end of the test.
  auto v = json::parse(*a);
  ASSERT_TRUE(v.has_value());
  // The page gets these four lists in a fixed order, so both the names and their positions are
  // checked.
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "projects");
  EXPECT_EQ(v->members[1].first, "anywhere");
  EXPECT_EQ(v->members[2].first, "signatures");
  EXPECT_EQ(v->members[3].first, "clutter");
  const auto& projects = v->members[0].second.items;
  const auto& anywhere = v->members[1].second.items;
  const auto& signatures = v->members[2].second.items;
  const auto& clutter = v->members[3].second.items;
  // Lists that are indexed further down are checked with an assertion that stops the test, so a
  // short list fails here and is not read past its end.
  ASSERT_EQ(projects.size(), 80u);
  EXPECT_EQ(anywhere.size(), 91u);
  ASSERT_EQ(signatures.size(), 7u);
  // Three tables joined: 23 names, 18 suffixes and 17 prefixes make 58. So the first suffix is at
  // index 23 and the first prefix at 23 + 18 = 41. An entry added to one table moves the indexes
  // of those behind it.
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

  // Searches the raw answer and not the parsed value, which also fixes the order of the three
  // members and the compact form without spaces.
  EXPECT_NE(a->find(R"({"name":"yarn","markers":["@.yarn"],"generated":["unplugged"]})"), std::string::npos);
  EXPECT_NE(a->find(R"({"name":"rust","markers":["Cargo.toml"],"generated":["target"]})"), std::string::npos);
  EXPECT_NE(a->find(R"({"name":"xcode","markers":["*.xcodeproj/","*.xcworkspace/"],"generated":["DerivedData","build"]})"),
            std::string::npos);
  // Index 0 is the "node" entry, as checked above.
  const auto& node_generated = projects[0].find("generated")->items;
  ASSERT_EQ(node_generated.size(), 30u);
  EXPECT_EQ(node_generated.front().text, ".next");
  // A single entry: a folder name, a "!" and a list of file names parted by "|". It must reach the
  // page whole, as one text.
  EXPECT_EQ(node_generated.back().text,
            "build!electron-builder.yml|electron-builder.yaml|electron-builder.json|electron-builder.json5|"
            "electron-builder.toml|electron-builder.config.js|electron-builder.config.ts");
}

}  // namespace
}  // namespace kr::commands
