#include <gtest/gtest.h>

#include "app/commands/args.h"

namespace kr::commands {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

// The descriptions that stand at the end of every argument failure. They name
// the JSON kind that came, never the value, and must not drift.
TEST(ArgumentReader, GoldenDescriptionsOfMismatchedValues) {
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
  auto s3 = StorageInput::deserialize(parsed(
      R"({"secretAccessKey":"6","accessKeyId":"5","region":"4","endpoint":"3","prefix":"2","kind":"s3","bucket":"1","path":"x"})"));
  ASSERT_TRUE(s3.has_value()) << s3.error();
  EXPECT_EQ(*s3, (StorageInput{StorageInput::S3{"1", "2", "3", "4", "5", "6"}}));

  auto all_empty = StorageInput::deserialize(parsed(
      R"({"kind":"s3","bucket":"","prefix":"","endpoint":"","region":"","accessKeyId":"","secretAccessKey":""})"));
  ASSERT_TRUE(all_empty.has_value());
  EXPECT_EQ(*all_empty, (StorageInput{StorageInput::S3{}}));

  auto folder = StorageInput::deserialize(parsed(R"({"kind":"folder","path":" /v ","bucket":"b","prefix":7})"));
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, (StorageInput{StorageInput::Folder{" /v "}}));

  Call call("setup_join", R"({"folders":[{"path":"/a","index":0},{"index":18446744073709551615,"path":""}]})");
  auto chosen = chosen_arg(call, "folders");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, (std::vector<Chosen>{{0, "/a"}, {18446744073709551615ull, ""}}));

  // The last of a key given twice in the argument object counts; texts are
  // taken unchanged.
  Call twice("rules", R"({"folder":"a","folder":"  b\n"})");
  EXPECT_EQ(text_arg(twice, "folder").value_or("?"), "  b\n");
  EXPECT_EQ(optional_text_arg(Call("add_folder", "{}"), "recoveryKey").value_or("?"), std::nullopt);
}

}  // namespace
}  // namespace kr::commands
