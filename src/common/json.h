// The one strict JSON layer of the program.
//
// Reading: parse() builds a Value tree that keeps object members in document
// order, duplicates included, and the literal text of numbers, so that every
// record reader decides exactly what it accepts. Records read through Fields:
// keys in any order, unknown keys skipped, a known key given twice refused,
// "missing field `x`", the array form of a record, and the record named as
// "struct Name" when the value has the wrong type.
//
// Writing: Writer emits keys in the order the caller gives them, compact or
// pretty-printed with two spaces, and cannot fail. Text that is not valid
// UTF-8 is written with U+FFFD in place of each invalid sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kr::json {

// A reading error is the reader's message.
template <class T>
using Read = std::expected<T, std::string>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<Value> items;
  std::vector<Member> members;  // document order, duplicates kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // "string \"x\"", "integer `5`", "map", ... as used in type errors.
  std::string describe() const;

  bool operator==(const Value&) const = default;
};

// The members of an object that its reader does not know, in document order:
// a record keeps them and its writer writes them back unchanged after its
// own, so that what a newer build added survives this one's rewrite.
struct Extra {
  std::vector<Value::Member> members;
  bool empty() const { return members.empty(); }
  bool operator==(const Extra&) const = default;
};

// One JSON text; nothing but JSON white space may follow the value.
Read<Value> parse(std::string_view text);

// As parse(), but the items of an array that is a member of the top-level
// object under the i-th of `streamed` keys are handed to item(i, value) one
// by one as they are read, and that member stays in the tree as an empty
// array: a record of a million items never holds a million trees at once.
// An error item() returns (non-empty) ends the parse with it.
Read<Value> parse_streamed(std::string_view text, std::span<const std::string_view> streamed,
                           const std::function<std::string(size_t, Value&&)>& item);

std::string invalid_type(const Value& v, std::string_view expected);

// Conversions between JSON values and C++ types. Specialise Codec<T> with
//   static Read<T> read(const Value&);
//   static void write(Writer&, const T&);
template <class T, class = void>
struct Codec;

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number(uint64_t n);
  void number(int64_t n);
  void number(double d);
  void string(std::string_view s);
  // Any value as it was read (numbers as written).
  void tree(const Value& v);
  // The members a reader did not know, inside the object being written.
  void extra(const Extra& e);

  template <class T>
  void value(const T& v) {
    Codec<T>::write(*this, v);
  }
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void element();
  void open(char c);
  void close(char c);

  struct Level {
    bool has_elements = false;
  };
  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<Level> stack_;
};

// Appends s as a quoted JSON string.
void write_string(std::string& out, std::string_view s);

template <class T>
std::string to_json(const T& v, bool pretty = false) {
  Writer w(pretty);
  w.value(v);
  return w.take();
}

// A Codec may read a whole text itself (static Read<T> read_text(string_view)),
// to stream its long lists past the tree.
template <class T>
Read<T> from_json(std::string_view text) {
  if constexpr (requires { Codec<T>::read_text(text); }) return Codec<T>::read_text(text);
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return Codec<T>::read(*v);
}

// The declared fields of one record, bound to an object or to the array form.
//
//   static constexpr std::string_view names[] = {"repo", "branch", "head", "blob"};
//   auto f = Fields::bind(v, "GitTag", names);
//   tag.repo = TRY(f->req<std::string>(0));
class Fields {
 public:
  static Read<Fields> bind(const Value& v, std::string_view record, std::span<const std::string_view> names,
                           std::span<const bool> required = {});

  // The value of field i, or nullptr when absent.
  const Value* get(size_t i) const { return values_[i]; }
  std::string_view name(size_t i) const { return names_[i]; }
  std::string missing(size_t i) const;
  // The object's members that are none of the declared fields (nor of
  // `also`, fields bound apart); none for the array form.
  Extra extra(std::span<const std::string_view> also = {}) const;

  // Required: absent gives "missing field `name`".
  template <class T>
  Read<T> req(size_t i) const {
    if (!values_[i]) return std::unexpected(missing(i));
    return Codec<T>::read(*values_[i]);
  }
  // Optional: absent or null gives nullopt.
  template <class T>
  Read<std::optional<T>> opt(size_t i) const {
    if (!values_[i] || values_[i]->is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(*values_[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  // Defaulted: absent gives def; null is a type error like any other.
  template <class T>
  Read<T> or_default(size_t i, T def = T{}) const {
    if (!values_[i]) return def;
    return Codec<T>::read(*values_[i]);
  }

 private:
  std::span<const std::string_view> names_;
  std::vector<const Value*> values_;
  const Value* object_ = nullptr;
};

// Integers: no fraction, no exponent, inside the type's range.
Read<uint64_t> read_u64(const Value& v, std::string_view type_name = "u64");
Read<int64_t> read_i64(const Value& v, std::string_view type_name = "i64");

template <>
struct Codec<bool> {
  static Read<bool> read(const Value& v);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Read<std::string> read(const Value& v);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<double> {
  static Read<double> read(const Value& v);
  static void write(Writer& w, double d) { w.number(d); }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Read<T> read(const Value& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto n = read_u64(v, int_name<T>());
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(int_name<T>()));
      return static_cast<T>(*n);
    } else {
      auto n = read_i64(v, int_name<T>());
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          *n > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(int_name<T>()));
      return static_cast<T>(*n);
    }
  }
  static void write(Writer& w, T n) {
    if constexpr (std::is_unsigned_v<T>) w.number(static_cast<uint64_t>(n));
    else w.number(static_cast<int64_t>(n));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Read<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& xs) {
    w.begin_array();
    for (const T& x : xs) w.value(x);
    w.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Read<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& x) {
    if (x) w.value(*x);
    else w.null();
  }
};

// Text-keyed maps: a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, item] : v.members) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(k, std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, x] : m) w.field(k, x);
    w.end_object();
  }
};

}  // namespace kr::json
