/*
 * Parses JSON text into a Value tree by recursive descent, and writes trees and records back as
 * text. The parsing steps return their error as a string, empty for success, and document() turns
 * the first one into an unexpected result. Numbers stay literal text in the tree until a reader
 * asks for a type. Fields::bind() matches an object or array to a record's names by pointing into
 * the tree. When writing, element() runs before a key or value and settles comma, line break and
 * indentation.
 */
#include "common/json.h"

#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace kr::json {

namespace {

// The outermost container has depth 0, and one that would open at depth 128 is refused. The parser
// calls itself for each level, so this bounds its use of the call stack.
constexpr int kMaxDepth = 128;

// pos_ is the one cursor. A value function starts with it on the first character of its value and
// leaves it just past the last; on failure it marks the place that at() reports. s_ is a view, so
// the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  Parser(std::string_view text, std::span<const std::string_view> streamed,
         const std::function<std::string(size_t, Value&&)>* item)
      : s_(text), streamed_(streamed), item_(item) {}

  Read<Value> document() {
    Value v;
    skip_ws();
    if (auto e = value(v, 0); !e.empty()) return std::unexpected(e);
    skip_ws();
    if (pos_ != s_.size()) return std::unexpected(at("trailing characters"));
    return v;
  }

 private:
  // Rescans from the start, a cost paid only on failure. Columns count bytes from 1: with 32 bytes
  // before pos_ on its line, col reaches 32 and becomes 33. At the end of the text there is no
  // next byte, so that last step is left out.
  std::string at(std::string_view what) const {
    size_t line = 1, col = 0;
    size_t end = std::min(pos_, s_.size());
    for (size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (pos_ < s_.size()) ++col;
    return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool eof() const { return pos_ >= s_.size(); }

  // Returns an empty text on success.
  std::string value(Value& v, int depth) {
    if (eof()) return at("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n':
        return literal("null", v, Value::Kind::Null, false);
      case 't':
        return literal("true", v, Value::Kind::Bool, true);
      case 'f':
        return literal("false", v, Value::Kind::Bool, false);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case '[':
        return array(v, depth);
      case '{':
        return object(v, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return at("expected value");
    }
  }

  std::string literal(std::string_view word, Value& v, Value::Kind kind, bool b) {
    for (char w : word) {
      if (eof()) return at("EOF while parsing a value");
      if (s_[pos_] != w) return at("expected ident");
      ++pos_;
    }
    v.kind = kind;
    v.boolean = b;
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar and keeps the literal, so no digits are lost and range checks wait for the
  // reader.
  std::string number(Value& v) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (eof() || !digit(s_[pos_])) return at("invalid number");
    // A leading 0 ends the integer part: in 01 the number is 0 and the caller refuses the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!eof() && digit(s_[pos_])) ++pos_;
    }
    if (!eof() && s_[pos_] == '.') {
      ++pos_;
      if (eof() || !digit(s_[pos_])) return at("invalid number");
      while (!eof() && digit(s_[pos_])) ++pos_;
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (eof() || !digit(s_[pos_])) return at("invalid number");
      while (!eof() && digit(s_[pos_])) ++pos_;
    }
    v.kind = Value::Kind::Number;
    v.text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Puts six bits in each trailing byte. For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and the low six
  // bits 0x29 give 0xA9. Surrogates must be joined before the call, as nothing here checks for
  // them.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return false;
      char c = s_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      out = out << 4 | d;
      ++pos_;
    }
    return true;
  }

  std::string string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (eof()) return at("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (eof()) return at("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return at("invalid escape");
            if (cp >= 0xDC00 && cp <= 0xDFFF) return at("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo;
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                return at("unexpected end of hex escape");
              pos_ += 2;
              if (!hex4(lo)) return at("invalid escape");
              if (lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            // Steps back so that the error gives the column of the unknown escape character, not
            // the one after it.
            --pos_;
            return at("invalid escape");
        }
        continue;
      }
      size_t n = utf8_sequence(s_, pos_);
      if (n == 0) return at("invalid unicode code point");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // `stream`: the index of the streamed key whose items go to item_.
  std::string array(Value& v, int depth, std::optional<size_t> stream = std::nullopt) {
    if (depth >= kMaxDepth) return at("recursion limit exceeded");
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (!eof() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      Value item;
      if (auto e = value(item, depth + 1); !e.empty()) return e;
      if (stream) {
        // The item is moved out on each turn and v.items stays empty. A non-empty answer ends the
        // parse just as a syntax error does.
        if (auto e = (*item_)(*stream, std::move(item)); !e.empty()) return e;
      } else {
        v.items.push_back(std::move(item));
      }
      skip_ws();
      if (eof()) return at("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && s_[pos_] == ']') return at("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return at("expected `,` or `]`");
    }
  }

  std::string object(Value& v, int depth) {
    if (depth >= kMaxDepth) return at("recursion limit exceeded");
    v.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (!eof() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return at("EOF while parsing an object");
      if (s_[pos_] != '"') return at("key must be a string");
      std::string key;
      if (auto e = string(key); !e.empty()) return e;
      skip_ws();
      if (eof()) return at("EOF while parsing an object");
      if (s_[pos_] != ':') return at("expected `:`");
      ++pos_;
      skip_ws();
      Value item;
      std::optional<size_t> stream;
      // Only direct members of the top-level object whose value opens with a bracket are streamed.
      // A streamed key holding null or another kind goes into the tree as usual, for its reader to
      // judge.
      if (depth == 0 && item_ && !eof() && s_[pos_] == '[')
        for (size_t i = 0; i < streamed_.size() && !stream; ++i)
          if (streamed_[i] == key) stream = i;
      if (auto e = stream ? array(item, depth + 1, stream) : value(item, depth + 1); !e.empty()) return e;
      // A streamed member is added too, without items, so the key can still be found. Repeated
      // keys are kept here; Fields::bind() refuses them.
      v.members.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (eof()) return at("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && s_[pos_] == '}') return at("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return at("expected `,` or `}`");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::span<const std::string_view> streamed_;
  const std::function<std::string(size_t, Value&&)>* item_ = nullptr;
};

// Goes by spelling, not value: 1e3 and 1.0 count as floating point although both are whole.
bool is_integer_literal(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Searches from the back, so {"a":1,"a":5} gives 5 for a. The pointer refers into members and does
// not survive changes to that vector.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::Number:
      if (is_integer_literal(text)) return "integer `" + text + "`";
      return "floating point `" + text + "`";
    case Kind::String: {
      std::string out = "string ";
      write_string(out, text);
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

Read<Value> parse(std::string_view text) { return Parser(text).document(); }

Read<Value> parse_streamed(std::string_view text, std::span<const std::string_view> streamed,
                           const std::function<std::string(size_t, Value&&)>& item) {
  return Parser(text, streamed, &item).document();
}

// A wrong kind or a fractional spelling is an invalid type; a whole number that does not fit is an
// invalid value. type_name only words the message, so narrower types must check their own range
// afterwards.
Read<uint64_t> read_u64(const Value& v, std::string_view type_name) {
  if (v.kind != Value::Kind::Number || !is_integer_literal(v.text))
    return std::unexpected(invalid_type(v, type_name));
  if (v.text[0] == '-') {
    // Handled apart because from_chars() takes no minus sign for an unsigned type.
    if (v.text == "-0") return 0;
    return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(type_name));
  }
  uint64_t n = 0;
  // Overflow shows in ec, as for 18446744073709551616, one above the largest value. Comparing p
  // with the end refuses text that is only partly a number.
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size())
    return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(type_name));
  return n;
}

Read<int64_t> read_i64(const Value& v, std::string_view type_name) {
  if (v.kind != Value::Kind::Number || !is_integer_literal(v.text))
    return std::unexpected(invalid_type(v, type_name));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size())
    return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(type_name));
  return n;
}

Read<bool> Codec<bool>::read(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Read<std::string> Codec<std::string>::read(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Read<double> Codec<double>::read(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected(invalid_type(v, "f64"));
  return std::strtod(v.text.c_str(), nullptr);
}

// An absent key is no error here, only when req() asks for the field; required matters for the
// array form alone. The result points into v and into the array behind names, so both must outlive
// it.
Read<Fields> Fields::bind(const Value& v, std::string_view record, std::span<const std::string_view> names,
                          std::span<const bool> required) {
  Fields f;
  f.names_ = names;
  f.values_.assign(names.size(), nullptr);
  std::string struct_name = "struct " + std::string(record);
  if (v.is_object()) {
    f.object_ = &v;
    for (const auto& [k, item] : v.members) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != k) continue;
        // A filled slot means the key came before. Unknown keys have no slot, so they may repeat.
        if (f.values_[i]) return std::unexpected("duplicate field `" + k + "`");
        f.values_[i] = &item;
        break;
      }
    }
    return f;
  }
  if (v.is_array()) {
    // The array form gives the values in declaration order; it must reach the
    // last required field, and may not be longer than the record.
    size_t need = names.size();
    // With {true, true, false, true} need ends as 4, so the optional third place must still be
    // present; with {true, false} it is 1 and the tail may be left out.
    if (!required.empty()) {
      need = 0;
      for (size_t i = 0; i < required.size(); ++i)
        if (required[i]) need = i + 1;
    }
    std::string expected = struct_name + " with " + std::to_string(names.size()) + " elements";
    if (v.items.size() < need)
      return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected " + expected);
    if (v.items.size() > names.size())
      return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected " + expected);
    // The length check above keeps i inside values_; places without an item stay nullptr, like
    // absent keys.
    for (size_t i = 0; i < v.items.size(); ++i) f.values_[i] = &v.items[i];
    return f;
  }
  return std::unexpected(invalid_type(v, struct_name));
}

std::string Fields::missing(size_t i) const { return "missing field `" + std::string(names_[i]) + "`"; }

// Copies the members, so the result no longer depends on the tree. object_ is set only for the
// object form.
Extra Fields::extra(std::span<const std::string_view> also) const {
  Extra e;
  if (!object_) return e;
  for (const Value::Member& m : object_->members)
    if (std::find(names_.begin(), names_.end(), m.first) == names_.end() &&
        std::find(also.begin(), also.end(), m.first) == also.end())
      e.members.push_back(m);
  return e;
}

// --- writing ---

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid multi-byte sequence is copied; anything else becomes U+FFFD.
    size_t n = utf8_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one input byte is skipped, so ED A0 80 becomes three replacements, and a valid
      // character right after a bad byte is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

// A value after a key shares that key's place, whose comma and indentation key() has already
// written, so it only clears the flag. At the top level there is nothing to separate.
void Writer::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.has_elements) out_ += ',';
  top.has_elements = true;
  if (pretty_) {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
}

// The container is itself an element of its parent, so element() must run before the push, or the
// comma would be decided by the new, empty level.
void Writer::open(char c) {
  element();
  out_ += c;
  stack_.push_back({});
}

// Needs a matching open(), since back() on an empty stack is undefined. Popping first lines the
// bracket up with the line that opened it. An empty container gets no line break and stays {} or
// [].
void Writer::close(char c) {
  bool had = stack_.back().has_elements;
  stack_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
  out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// Exactly one value must follow: after_key_ makes the next element() call skip its separator.
void Writer::key(std::string_view k) {
  element();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  element();
  out_ += "null";
}

void Writer::boolean(bool b) {
  element();
  out_ += b ? "true" : "false";
}

void Writer::number(uint64_t n) {
  element();
  out_ += std::to_string(n);
}

void Writer::number(int64_t n) {
  element();
  out_ += std::to_string(n);
}

// JSON has no form for NaN or infinity, so they become null. to_chars() gives the shortest digits
// that read back as the same double; a bare 3 gets .0 so that it still reads as floating point.
void Writer::number(double d) {
  element();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, p - buf);
  out_ += t;
  if (t.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

void Writer::string(std::string_view s) {
  element();
  write_string(out_, s);
}

void Writer::tree(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(v.boolean); return;
    case Value::Kind::Number:
      // Copying the literal brings 1e3, or an integer beyond 64 bits, out exactly as it came in.
      element();
      out_ += v.text;
      return;
    case Value::Kind::String: string(v.text); return;
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : v.items) tree(item);
      end_array();
      return;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.members) {
        key(k);
        tree(item);
      }
      end_object();
      return;
  }
}

// Writes keys, so it belongs between begin_object() and end_object(). With no members it adds
// nothing, not even a comma.
void Writer::extra(const Extra& e) {
  for (const auto& [k, item] : e.members) {
    key(k);
    tree(item);
  }
}

}  // namespace kr::json
