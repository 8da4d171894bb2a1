/*
 * Tests the JSON layer through its public functions: a small record goes through from_json() and
 * to_json(), and malformed texts are matched against the messages they give. The record's Codec
 * has the two halves such a type needs, a read bound through Fields and a write in fixed key
 * order. Other tests drive the Writer directly or use the built-in codecs.
 */
#include "common/error.h"
#include "common/json.h"

#include <gtest/gtest.h>

namespace kr::json {
namespace {

// A small record in the shape the vault's records take.
struct Sample {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;
  int64_t at_ms = 0;
};

}  // namespace

// A specialisation must stand in a namespace that encloses the template, so the unnamed namespace
// is closed before it and reopened after.
template <>
struct Codec<Sample> {
  // The indexes given to req() and opt() are positions in this list, and the array form follows
  // the same order, so reordering it affects both.
  static constexpr std::string_view names[] = {"name", "size", "note", "at_ms"};
  static constexpr bool required[] = {true, true, false, true};
  static Read<Sample> read(const Value& v) {
    auto f = KR_TRY(Fields::bind(v, "Sample", names, required));
    Sample s;
    s.name = KR_TRY(f.req<std::string>(0));
    s.size = KR_TRY(f.req<uint64_t>(1));
    s.note = KR_TRY(f.opt<std::string>(2));
    s.at_ms = KR_TRY(f.req<int64_t>(3));
    return s;
  }
  static void write(Writer& w, const Sample& s) {
    w.begin_object();
    w.field("name", s.name);
    w.field("size", s.size);
    // An absent note is left out, not written as null, so a null that was read does not come back.
    if (s.note) w.field("note", *s.note);
    w.field("at_ms", s.at_ms);
    w.end_object();
  }
};

namespace {

TEST(Json, RecordRoundTripIsByteExact) {
  const std::string text = R"({"name":"a\"b\\c\n\u0001é","size":18446744073709551615,"note":"x","at_ms":-5})";
  auto s = from_json<Sample>(text);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "a\"b\\c\n\x01\xc3\xa9");
  EXPECT_EQ(s->size, UINT64_MAX);
  EXPECT_EQ(to_json(*s), text);
}

TEST(Json, KeysInAnyOrderUnknownSkippedNullIsAbsent) {
  auto s = from_json<Sample>(R"( {"at_ms":1,"extra":[1,{"deep":[null]}],"note":null,"size":2,"name":"n"} )");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "n");
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(to_json(*s), R"({"name":"n","size":2,"at_ms":1})");
}

TEST(Json, ArrayFormOfARecord) {
  auto s = from_json<Sample>(R"(["n",3,null,7])");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(s->at_ms, 7);
}

TEST(Json, RefusedInputs) {
  struct Case {
    const char* text;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b","size":1,"at_ms":1})", "duplicate field `name`"},
      {R"({"name":"a","at_ms":1})", "missing field `size`"},
      {R"({"name":"a","size":-1,"at_ms":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","size":1.5,"at_ms":1})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","size":1e3,"at_ms":1})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"name":"a","size":18446744073709551616,"at_ms":1})", "invalid value: integer `18446744073709551616`"},
      {R"({"name":"a","size":1,"at_ms":9223372036854775808})", "invalid value: integer"},
      {R"({"name":1,"size":1,"at_ms":1})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["n",3])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"({"name":"a","size":1,"at_ms":1} x)", "trailing characters at line 1 column 33"},
      {R"({"name":"a","size":1,"at_ms":1,})", "trailing comma"},
      {R"({"name":"a\x","size":1,"at_ms":1})", "invalid escape"},
      {"{\"name\":\"\xff\",\"size\":1,\"at_ms\":1}", "invalid unicode code point"},
      {R"({"name":"\udc00","size":1,"at_ms":1})", "lone leading surrogate"},
      {R"({"name":"a","size":01,"at_ms":1})", "expected `,` or `}`"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto s = from_json<Sample>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    // Only the start is compared, since parser errors go on with a line and column.
    EXPECT_TRUE(s.error().starts_with(c.message)) << c.text << " gave " << s.error();
  }
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
  // Far beyond kMaxDepth: the 129th bracket is refused before the parser goes any deeper.
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().starts_with("recursion limit exceeded"));
}

TEST(Json, PrettyWriterUsesTwoSpaces) {
  Writer w(true);
  w.begin_object();
  w.field("format", uint64_t{1});
  w.key("list");
  w.begin_array();
  w.value(std::string("a"));
  w.value(true);
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("none");
  w.begin_array();
  w.end_array();
  w.end_object();
  // Empty containers stay on one line, and no line break follows the last brace.
  EXPECT_EQ(w.text(), "{\n  \"format\": 1,\n  \"list\": [\n    \"a\",\n    true\n  ],\n  \"empty\": {},\n  \"none\": []\n}");
}

TEST(Json, InvalidUtf8IsWrittenWithReplacementCharacters) {
  // Each bad byte gets its own replacement: FF, then C3 because ( cannot continue it, then the
  // three bytes of an encoded surrogate.
  EXPECT_EQ(to_json(std::string("a\xff\xc3(b\xed\xa0\x80")), "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // 0x7F is copied as it is; only bytes below 0x20 need the escape.
  EXPECT_EQ(to_json(std::string("\x7f\x1f")), "\"\x7f\\u001f\"");
}

TEST(Json, MapsKeepTheLastOfARepeatedKey) {
  auto m = from_json<std::map<std::string, uint64_t>>(R"({"b":2,"a":1,"a":5})");
  ASSERT_TRUE(m.has_value());
  // std::map sorts its keys, so a is written first although the text began with b.
  EXPECT_EQ(to_json(*m), R"({"a":5,"b":2})");
}

}  // namespace
}  // namespace kr::json
