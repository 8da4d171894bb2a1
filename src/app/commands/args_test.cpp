/*
 * Pins down the argument readers in three steps: the words for a mismatched value, the decoding of
 * records and texts, and the refusal of NUL characters in paths and names. The first two call the
 * readers directly on small JSON texts. The third sends generated payloads through the dispatcher
 * of a test App and compares the complete failure text, so it also depends on the order in which a
 * command takes its arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/args.h"
#include "app/commands/command_test_support.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

// Text that doesn't parse marks the test as failed, but the test goes on with a default Value, so
// later expectations may fail as well.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

// The descriptions that stand at the end of every argument failure. They name
// the JSON kind that came, never the value, and must not drift.
TEST(ArgumentReader, GoldenDescriptionsOfMismatchedValues) {
  // The number rows hold the edges of the spelling rule: one above the largest uint64_t is still
  // an integer, and -0.0 is floating point though it equals zero.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"null", "null"},         {"true", "boolean"},       {"false", "boolean"},  {"0", "integer"},
      {"-7", "integer"},        {"18446744073709551616", "integer"}, {"1.0", "floating point"},
      {"2.5", "floating point"}, {"1e3", "floating point"}, {"-0.0", "floating point"}, {"\"secret\"", "string"},
      {"\"\"", "string"},       {"[]", "sequence"},        {"[1]", "sequence"},   {"{}", "map"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& [text, word] : kinds) {
    json::Value v = parsed(text);
    EXPECT_EQ(kind_word(v), word) << text;
    EXPECT_EQ(wrong_type(v, "a string"), "invalid type: " + std::string(word) + ", expected a string") << text;
  }
}

TEST(ArgumentReader, RecordsDecodeEveryFieldInPlace) {
  // Each value is the position of its field in S3, and the keys come in another order with "kind"
  // among them. A field stored in the wrong place shows up as a wrong digit; the extra "path" must
  // be skipped.
  auto s3 = StorageInput::deserialize(parsed(
      R"({"secretAccessKey":"6","accessKeyId":"5","region":"4","endpoint":"3","prefix":"2","kind":"s3","bucket":"1","path":"x"})"));
  ASSERT_TRUE(s3.has_value()) << s3.error();
  EXPECT_EQ(*s3, (StorageInput{StorageInput::S3{"1", "2", "3", "4", "5", "6"}}));

  // Empty texts count as given: none of the six may be reported as a missing field.
  auto all_empty = StorageInput::deserialize(parsed(
      R"({"kind":"s3","bucket":"","prefix":"","endpoint":"","region":"","accessKeyId":"","secretAccessKey":""})"));
  ASSERT_TRUE(all_empty.has_value());
  EXPECT_EQ(*all_empty, (StorageInput{StorageInput::S3{}}));

  // The spaces around /v must survive, and the number under "prefix" must do no harm, since the
  // folder variant doesn't read that key.
  auto folder = StorageInput::deserialize(parsed(R"({"kind":"folder","path":" /v ","bucket":"b","prefix":7})"));
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, (StorageInput{StorageInput::Folder{" /v "}}));

  // Covers both ends of the index range, either order of the two keys, and an empty path, which
  // the decoder accepts.
  Call call("setup_join", R"({"folders":[{"path":"/a","index":0},{"index":18446744073709551615,"path":""}]})");
  auto chosen = chosen_arg(call, "folders");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, (std::vector<Chosen>{{0, "/a"}, {18446744073709551615ull, ""}}));

  // The last of a key given twice in the argument object counts; texts are
  // taken unchanged.
  Call twice("rules", R"({"folder":"a","folder":"  b\n"})");
  // The fallback "?" differs from the expected text, so a failed read can't pass for a good one.
  // In the line below it also tells a failure from an absent key.
  EXPECT_EQ(text_arg(twice, "folder").value_or("?"), "  b\n");
  EXPECT_EQ(optional_text_arg(Call("add_folder", "{}"), "recoveryKey").value_or("?"), std::nullopt);
}

// The file system's calls stop at a NUL: "a\0b" would be "a". Every path and
// name the page sends, in every command and record that takes one, is
// refused with the key's own failure through the real dispatcher, before any
// body runs; so nothing is made at the cut-short name.
TEST(ArgumentReader, EveryPathAndNameHoldingANulIsRefusedBeforeTheFileSystem) {
  test::TempDir dir;
  testing::App app;
  // The NUL is added as a string of length one, because a C string literal would end at it. The
  // path lies inside dir, so anything made at the shortened name "a" would be seen by the check at
  // the end.
  const std::string nul = testing::json_text((dir / "a").string() + std::string(1, '\0') + "b");
  // Left without its closing brace, which the lambda below adds after the four location fields.
  const std::string s3_head = R"({"kind":"s3","accessKeyId":"k","secretAccessKey":"s")";
  // Builds an S3 record with the NUL text in bad_field and "x" in the other three location fields,
  // so the refusal can come from that field alone.
  auto s3 = [&](std::string_view bad_field) {
    std::string out = s3_head;
    for (std::string_view f : {"bucket", "prefix", "endpoint", "region"})
      out += ",\"" + std::string(f) + "\":" + (f == bad_field ? nul : std::string(R"("x")"));
    return out + "}";
  };
  const std::vector<std::string> path_only = {nul};
  const std::vector<std::string> storages = {R"({"kind":"folder","path":)" + nul + "}", s3("bucket"), s3("prefix"),
                                             s3("endpoint"), s3("region")};
  const std::vector<std::string> chosen = {R"([{"index":0,"path":)" + nul + "}]"};
  // For arguments not tested with a NUL here. They add no refusals, but their good value is still
  // needed in the payloads of the arguments after them.
  const std::vector<std::string> none;

  struct Arg {
    std::string_view key;
    std::string good;
    // A reference, so the vector must outlive the table; the four lists above are named locals for
    // that reason.
    const std::vector<std::string>& refused;
  };
  auto p = [&](std::string_view key) { return Arg{key, R"("t")", path_only}; };
  auto t = [&](std::string_view key) { return Arg{key, R"("t")", none}; };
  auto f = [&](std::string_view key) { return Arg{key, "true", none}; };
  const Arg storage{"storage", R"({"kind":"folder","path":"/v"})", storages};
  // Arguments must stand in the order in which the command takes them. A payload ends at the
  // refused one, so a command that took a later argument first would report a missing key instead.
  const std::vector<std::pair<std::string_view, std::vector<Arg>>> commands = {
      {"save_diagnostics", {p("path")}},
      {"recovery_key", {p("folder")}},
      {"save_recovery_key", {p("folder"), p("path")}},
      {"change_passphrase", {p("folder"), t("passphrase")}},
      {"rules", {p("folder")}},
      {"save_rules", {p("folder"), t("text")}},
      {"vault_beside", {p("from"), p("name")}},
      {"vaults_beside", {p("from")}},
      {"add_folder_beside", {p("from"), p("location"), p("name"), p("folder"), t("passphrase"), p("deviceName")}},
      {"save_setup_text", {p("path"), t("text")}},
      {"read_setup_file", {p("path")}},
      {"setup_join", {Arg{"folders", "[]", chosen}, p("deviceName")}},
      {"copy_start", {p("folder"), p("prefix"), p("target")}},
      {"vault_exists", {storage}},
      {"create_vault", {storage, t("passphrase")}},
      {"add_folder", {p("folder"), storage, t("passphrase"), t("recoveryKey"), p("deviceName")}},
      {"set_paused", {p("folder"), f("paused")}},
      {"remove_folder", {p("folder")}},
      {"rename_device", {p("folder"), p("name")}},
      {"scan_folder", {p("folder"), f("measure")}},
      {"explain_path", {p("folder"), p("path")}},
      {"repos", {p("folder")}},
      {"history_list", {p("folder")}},
      {"file_versions", {p("folder"), p("path")}},
      {"restore_version", {p("folder"), p("path"), t("id"), f("replace")}},
      {"vault_settings", {p("folder")}},
      {"set_vault_settings", {p("folder"), Arg{"keepDays", "30", none}}},
      {"list_conflicts", {p("folder")}},
      {"resolve_conflict", {p("folder"), p("copy"), f("keepCopy")}},
      {"open_path", {p("path")}},
      {"open_site", {p("page")}},
      {"reveal_path", {p("path")}},
  };
  const std::string reason = "invalid value: a string holding a NUL character, expected a path or a name";
  int refusals = 0;
  for (const auto& [command, arguments] : commands) {
    std::string given;  // the members before the one refused, all valid
    for (const Arg& a : arguments) {
      const std::string member = testing::json_text(a.key) + ":";
      for (const std::string& bad : a.refused) {
        // For save_recovery_key this gives {"folder":bad} and then {"folder":"t","path":bad},
        // where bad is the NUL text.
        std::string payload = "{" + given + (given.empty() ? "" : ",") + member + bad + "}";
        EXPECT_EQ(testing::shown(app(command, payload)), "error: " + arg_failure(command, a.key, reason)) << payload;
        ++refusals;
      }
      // Added after the refusals of this argument, so that the next argument is reached with valid
      // members before it.
      given += (given.empty() ? "" : ",") + member + a.good;
    }
  }
  // Guards against rows or lists that silently drop out: three storage arguments with 5 bad
  // records each make 15, the chosen folders add 1, and the 44 plain path arguments add one each.
  // A new path argument in the table raises the number.
  EXPECT_EQ(refusals, 60);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A NUL in a text that is no name is the body's to judge.
  EXPECT_EQ(text_arg(Call("save_rules", R"({"text":"a\u0000b"})"), "text").value_or("?"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace kr::commands
