/*
 * Turns the JSON arguments of a call into typed values or a failure text. Call parses the payload
 * once; the public readers then go through take, which finds the key, runs a converter on its
 * value and wraps the converter's reason with the key and command. Converters therefore return the
 * bare reason, and the record decoders and list reader pass up the first one they meet. Reasons
 * are built from kinds, field names and fixed words, so that no argument's content reaches a
 * failure text.
 */
#include "app/commands/args.h"

#include <array>
#include <charconv>
#include <limits>

namespace kr::commands {

namespace {

using json::Value;

// Judges the spelling, not the amount: "1.0" and "1e3" are whole numbers but count as floating
// point, while "18446744073709551616" is an integer although it exceeds 64 bits.
bool integer_literal(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// A JSON integer of 0 or more, at most max; type_name is how the reader names
// the kind it expected.
json::Read<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view type_name) {
  // Runs before the text is indexed below: a string or null could have an empty text, a JSON
  // number has at least one digit.
  if (v.kind != Value::Kind::Number || !integer_literal(v.text)) return std::unexpected(wrong_type(v, type_name));
  if (v.text[0] == '-') {
    // Minus zero is still zero or more, so it passes; "-7" fails below, and "-0.0" has already
    // failed above as floating point.
    if (v.text == "-0") return 0;
    return std::unexpected("invalid value: negative integer, expected " + std::string(type_name));
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // Two limits meet here. 18446744073709551616 overflows inside from_chars and sets ec; 4294967296
  // parses well but is above max when a 32-bit value is wanted.
  if (ec != std::errc() || end != v.text.data() + v.text.size() || n > max)
    return std::unexpected("invalid value: integer out of range, expected " + std::string(type_name));
  return n;
}

json::Read<std::string> read_text(const Value& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.text;
}

constexpr std::string_view kHoldsNul = "invalid value: a string holding a NUL character, expected a path or a name";

// The file system's calls end a path at its first NUL: a path or name that
// holds one would name another file than the one decided on.
json::Read<std::string> read_path(const Value& v) {
  // A value that isn't a string skips the NUL test and leaves with read_text's own failure. The
  // search covers the string's full length, so a NUL in the middle or at the end is found.
  auto t = read_text(v);
  if (t && t->find('\0') != std::string::npos) return std::unexpected(std::string(kHoldsNul));
  return t;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The text fields of a record, in declaration order: each must be a JSON
// string, and one marked in `paths` a path or a name (read_path); a key given
// twice is refused; other keys are skipped. The first problem in document
// order wins, then the first missing field.
template <size_t N>
json::Read<std::array<std::string, N>> text_fields(const Value& object, const std::array<std::string_view, N>& names,
                                                   const std::array<bool, N>& paths) {
  std::array<std::string, N> out;
  // Kept apart from out because an empty string is a valid value: {"prefix":""} gives the field,
  // and a missing prefix must still be noticed.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : object.members) {
    for (size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      // Tested before the second value is read, so {"path":"a","path":7} reports the duplicate and
      // not the wrong type.
      if (seen[i]) return std::unexpected(duplicate_field(key));
      auto t = paths[i] ? read_path(value) : read_text(value);
      if (!t) return std::unexpected(std::move(t.error()));
      out[i] = std::move(*t);
      seen[i] = true;
      break;
    }
  }
  // Reached when every known key present was valid. The order is that of names: with bucket and
  // region both absent, bucket is reported.
  for (size_t i = 0; i < N; ++i)
    if (!seen[i]) return std::unexpected(missing_field(names[i]));
  return out;
}

// Runs convert on the value under key. A key whose value is null counts as present and goes to
// convert, which decides whether null is allowed.
template <class T, class Convert>
ArgResult<T> take(const Call& call, std::string_view key, Convert convert) {
  // Must come before the lookup: find returns nullptr for raw bytes too, and the failure would
  // then claim a missing key.
  if (call.raw_bytes())
    return std::unexpected(arg_failure(call.command(), key,
                                       "command " + std::string(call.command()) + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  const Value* v = call.find(key);
  if (!v)
    return std::unexpected(arg_failure(
        call.command(), key, "command " + std::string(call.command()) + " missing required key " + std::string(key)));
  json::Read<T> r = convert(*v);
  if (!r) return std::unexpected(arg_failure(call.command(), key, r.error()));
  return std::move(*r);
}

}  // namespace

std::string_view kind_word(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return integer_literal(v.text) ? "integer" : "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  // Reached only by a kind outside the enumerators above, for which the switch has no case.
  return "value";
}

std::string wrong_type(const Value& v, std::string_view expected) {
  return "invalid type: " + std::string(kind_word(v)) + ", expected " + std::string(expected);
}

json::Read<StorageInput> StorageInput::deserialize(const Value& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct StorageInput"));
  // The kind is looked up in a pass of its own, since it may stand after the fields it governs.
  // The pointer refers into v, which outlives this call.
  const Value* kind = nullptr;
  for (const auto& [key, value] : v.members) {
    if (key != "kind") continue;
    if (kind) return std::unexpected(duplicate_field("kind"));
    kind = &value;
  }
  if (!kind) return std::unexpected(missing_field("kind"));
  if (!kind->is_string()) return std::unexpected(wrong_type(*kind, "a string"));
  if (kind->text == "s3") {
    static constexpr std::array<std::string_view, 6> names = {"bucket",   "prefix",      "endpoint",
                                                              "region",   "accessKeyId", "secretAccessKey"};
    // The location is built from the first four; the keys go to the storage as they are.
    static constexpr std::array<bool, 6> paths = {true, true, true, true, false, false};
    // Keys outside names are skipped here, among them "kind" itself and a "path" left over from
    // the other variant, whatever type their values have.
    auto f = text_fields(v, names, paths);
    if (!f) return std::unexpected(std::move(f.error()));
    auto& t = *f;
    // The order of names, of paths and of the members of S3 must agree. All six are strings, so a
    // swapped pair would still compile and would put, say, the region into the endpoint.
    return StorageInput{S3{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3]), std::move(t[4]),
                           std::move(t[5])}};
  }
  if (kind->text == "folder") {
    static constexpr std::array<std::string_view, 1> names = {"path"};
    auto f = text_fields(v, names, std::array<bool, 1>{true});
    if (!f) return std::unexpected(std::move(f.error()));
    return StorageInput{Folder{std::move((*f)[0])}};
  }
  // The match is exact, so "S3" ends here too. The text received is left out of the failure.
  return std::unexpected(std::string("unknown variant, expected `s3` or `folder`"));
}

// Both keys are required, a repeated one is refused and others are skipped, as in text_fields; the
// loop is written out because index is a number. Whether a folder exists at that index can't be
// told from the call, so the code that uses it must check.
json::Read<Chosen> Chosen::deserialize(const Value& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct Chosen"));
  std::optional<uint64_t> index;
  std::optional<std::string> path;
  for (const auto& [key, value] : v.members) {
    if (key == "index") {
      if (index) return std::unexpected(duplicate_field(key));
      auto n = read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
      if (!n) return std::unexpected(std::move(n.error()));
      index = *n;
    } else if (key == "path") {
      if (path) return std::unexpected(duplicate_field(key));
      auto t = read_path(value);
      if (!t) return std::unexpected(std::move(t.error()));
      path = std::move(*t);
    }
  }
  if (!index) return std::unexpected(missing_field("index"));
  if (!path) return std::unexpected(missing_field("path"));
  return Chosen{*index, std::move(*path)};
}

Call::Call(std::string_view command, std::string_view args_json) : command_(command) {
  auto v = json::parse(args_json);
  // A parse error is dropped here and leaves args_ empty. It surfaces when an argument is taken,
  // so a command that takes none isn't stopped by a malformed payload.
  if (v) args_ = std::move(*v);
}

const Value* Call::find(std::string_view key) const {
  // For a payload such as [1] a required argument is thus reported as missing, not as a bytes
  // payload.
  if (!args_ || !args_->is_object()) return nullptr;
  // The pointer refers into args_ and is valid as long as this Call is.
  return args_->find(key);
}

std::string arg_failure(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

ArgResult<std::string> text_arg(const Call& call, std::string_view key) {
  return take<std::string>(call, key, read_text);
}

ArgResult<std::string> path_arg(const Call& call, std::string_view key) {
  return take<std::string>(call, key, read_path);
}

namespace {

// Read is a template argument and not a parameter, so the lambda can use it without a capture.
template <json::Read<std::string> (*Read)(const Value&)>
ArgResult<std::optional<std::string>> optional_arg(const Call& call, std::string_view key) {
  // An absent key and an explicit null both give an empty optional, while "" gives a present,
  // empty text. Raw bytes go on to take, so that they fail instead of passing for an absent key.
  if (!call.raw_bytes() && !call.find(key)) return std::optional<std::string>{};
  return take<std::optional<std::string>>(call, key, [](const Value& v) -> json::Read<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    auto t = Read(v);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  });
}

}  // namespace

ArgResult<std::optional<std::string>> optional_text_arg(const Call& call, std::string_view key) {
  return optional_arg<read_text>(call, key);
}

ArgResult<std::optional<std::string>> optional_path_arg(const Call& call, std::string_view key) {
  return optional_arg<read_path>(call, key);
}

ArgResult<bool> bool_arg(const Call& call, std::string_view key) {
  return take<bool>(call, key, [](const Value& v) -> json::Read<bool> {
    // Nothing is coerced: 1, "true" and null are all refused.
    if (v.kind != Value::Kind::Bool) return std::unexpected(wrong_type(v, "a boolean"));
    return v.boolean;
  });
}

ArgResult<uint64_t> count_arg(const Call& call, std::string_view key) {
  return take<uint64_t>(call, key,
                        [](const Value& v) { return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64"); });
}

ArgResult<uint32_t> days_arg(const Call& call, std::string_view key) {
  return take<uint32_t>(call, key, [](const Value& v) -> json::Read<uint32_t> {
    auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    // Loses nothing, as the limit given to read_unsigned is the largest uint32_t: 4294967295
    // passes and 4294967296 has already failed.
    return static_cast<uint32_t>(*n);
  });
}

ArgResult<StorageInput> storage_arg(const Call& call, std::string_view key) {
  return take<StorageInput>(call, key, StorageInput::deserialize);
}

// The first bad record fails the whole argument, and the reason doesn't say which item it was. An
// empty list is valid, and two records with the same index or path are both kept.
ArgResult<std::vector<Chosen>> chosen_arg(const Call& call, std::string_view key) {
  return take<std::vector<Chosen>>(call, key, [](const Value& v) -> json::Read<std::vector<Chosen>> {
    if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence"));
    std::vector<Chosen> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      auto c = Chosen::deserialize(item);
      if (!c) return std::unexpected(std::move(c.error()));
      out.push_back(std::move(*c));
    }
    return out;
  });
}

}  // namespace kr::commands
