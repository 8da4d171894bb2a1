// Taking a command's inputs out of the page's call: the argument kinds, the two
// record arguments (StorageInput, Chosen) and the exact failure texts.
//
//   Call call("rules", R"({"folder":"/home/u/Code"})");
//   auto folder = text_arg(call, "folder");   // or "invalid args `folder` for command `rules`: ..."
//
// The path and name texts of the records (a folder vault's path, the S3
// bucket, prefix, endpoint and region, a chosen folder's path) refuse a NUL
// character as path_arg does.
//
// A failure text names the key and the command, never the value: passphrases,
// recovery keys and secret keys arrive as arguments. The descriptions of a
// mismatched value name only its JSON kind ("invalid type: integer, expected a
// string"); args_test.cpp holds them as a golden table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace kr::commands {

// Where a vault lives, as the set-up form describes it; every text as typed.
struct StorageInput {
  struct S3 {
    std::string bucket;
    std::string prefix;
    std::string endpoint;
    std::string region;
    std::string access_key_id;
    std::string secret_access_key;
    bool operator==(const S3&) const = default;
  };
  struct Folder {
    std::string path;
    bool operator==(const Folder&) const = default;
  };
  std::variant<S3, Folder> where;

  // An object told apart by its key "kind": "s3" or "folder".
  static json::Read<StorageInput> deserialize(const json::Value& v);
  bool operator==(const StorageInput&) const = default;
};

// One folder picked from an opened setup, and the folder here to sync it into.
struct Chosen {
  uint64_t index = 0;  // position in the opened setup's folders
  std::string path;

  static json::Read<Chosen> deserialize(const json::Value& v);
  bool operator==(const Chosen&) const = default;
};

// The value's JSON kind without the value: "null", "boolean", "integer",
// "floating point", "string", "sequence" or "map".
std::string_view kind_word(const json::Value& v);
// "invalid type: {kind}, expected {expected}".
std::string wrong_type(const json::Value& v, std::string_view expected);

// A call as the page sent it. Arguments that are not a JSON text count as raw
// bytes; a JSON value that is not an object holds no keys.
class Call {
 public:
  Call(std::string_view command, std::string_view args_json);

  std::string_view command() const { return command_; }
  bool raw_bytes() const { return !args_; }
  // The value under key; nullptr when absent (or raw bytes).
  const json::Value* find(std::string_view key) const;

 private:
  std::string command_;
  std::optional<json::Value> args_;
};

template <class T>
using ArgResult = std::expected<T, std::string>;  // the failure: the whole argument failure text

ArgResult<std::string> text_arg(const Call& call, std::string_view key);
ArgResult<std::optional<std::string>> optional_text_arg(const Call& call, std::string_view key);
// A text that names a file, a folder, a vault or a device: as text_arg, and
// one that holds a NUL character is refused, since the file system would
// take only what comes before it.
ArgResult<std::string> path_arg(const Call& call, std::string_view key);
ArgResult<std::optional<std::string>> optional_path_arg(const Call& call, std::string_view key);
ArgResult<bool> bool_arg(const Call& call, std::string_view key);
ArgResult<uint64_t> count_arg(const Call& call, std::string_view key);
ArgResult<uint32_t> days_arg(const Call& call, std::string_view key);
ArgResult<StorageInput> storage_arg(const Call& call, std::string_view key = "storage");
ArgResult<std::vector<Chosen>> chosen_arg(const Call& call, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string arg_failure(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace kr::commands
