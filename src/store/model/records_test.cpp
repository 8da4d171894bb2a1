/*
 * Pins the JSON text of the store records from both sides. Texts already in the written form must
 * come back byte for byte, other accepted spellings must all end in that one form, and bad input
 * must fail with a message containing a given fragment. The tests go through json::from_json and
 * json::to_json, so they cover the parser and the writer as well as the record codecs. A changed
 * key order, default or error wording shows up here as a failure.
 */
#include "store/model/records.h"

#include <gtest/gtest.h>

namespace kr::store {
namespace {

// Both ids have the 64 hex digits a chunk id needs. id_b starts with 01, which lets a test check
// the first decoded byte.
const std::string id_a = std::string(64, 'a');
const std::string id_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The text must already be in the written form, with no spaces, known keys in order and absent
// optionals spelled the writer's way, because the comparison is on bytes. A failed ASSERT leaves
// only this helper, so the calling test goes on to its next text.
template <class T>
void expect_round_trip(const std::string& text) {
  auto r = json::from_json<T>(text);
  ASSERT_TRUE(r.has_value()) << text << "\n" << r.error();
  EXPECT_EQ(json::to_json(*r), text);
}

TEST(Records, WritesAndReadsBackByteExact) {
  // Uses the limits of the number types: size is the largest uint64_t, at_ms the smallest int64_t,
  // and modified_ns is negative. A detour through double would lose digits and break the byte
  // comparison. The path adds escaped quotes and a non-ASCII letter.
  const std::string full = R"({"path":"src/a \"b\"/é.txt","size":18446744073709551615,"modified_ns":-1,)"
                           R"("hash":")" + std::string(64, 'f') + R"(","chunks":[")" + id_a + R"(",")" + id_b +
                           R"("],"deleted":false,"at_ms":-9223372036854775808,"vv":{"dev-a":3,"dev-b":1},)"
                           R"("author":"dev-a","git":{"repo":"code/app","branch":"main","head":"c0ffee","blob":"b10b"}})";
  // Also serves below as the nested version inside the Replaced texts, as deletion does for
  // Recorded.
  const std::string no_git = R"({"path":"a","size":0,"modified_ns":5,"hash":"h","chunks":[],"deleted":false,)"
                             R"("at_ms":7,"vv":{},"author":""})";
  const std::string deletion = R"({"path":"gone","size":0,"modified_ns":0,"hash":"","chunks":[],"deleted":true,)"
                               R"("at_ms":1700000000000,"vv":{"d":1700000000000},"author":"d"})";
  expect_round_trip<FileVersion>(full);
  expect_round_trip<FileVersion>(no_git);
  expect_round_trip<FileVersion>(deletion);
  expect_round_trip<GitTag>(R"({"repo":"r","branch":null,"head":"h"})");
  expect_round_trip<GitTag>(R"({"repo":"r","branch":"dev","head":"h","blob":"b"})");
  expect_round_trip<RepoHead>(R"({"repo":"r","branch":null,"head":"h","at_ms":-3})");
  expect_round_trip<RepoHead>(R"({"repo":"","branch":"main","head":"h","at_ms":9223372036854775807})");
  expect_round_trip<Replaced>(R"({"version":)" + no_git + R"(,"replaced_ms":8,"by":"dev-b","deleted":true})");
  // The same record as the line before plus held_ms, so both the absent and the present form are
  // held to exact bytes.
  expect_round_trip<Replaced>(R"({"version":)" + no_git + R"(,"replaced_ms":8,"by":"dev-b","deleted":true,"held_ms":-2})");
  expect_round_trip<Recorded>(R"({"seq":18446744073709551615,"version":)" + deletion + "}");

  // A round trip alone could pass with values in the wrong members, so this looks at the decoded
  // fields themselves.
  auto fv = json::from_json<FileVersion>(full);
  ASSERT_TRUE(fv.has_value());
  EXPECT_EQ(fv->path, "src/a \"b\"/\xc3\xa9.txt");
  ASSERT_EQ(fv->chunks.size(), 2u);
  EXPECT_EQ(fv->chunks[1].bytes[0], 0x01);
  EXPECT_EQ(fv->vv.get("dev-a"), 3u);
  ASSERT_TRUE(fv->git.has_value());
  EXPECT_EQ(fv->git->blob, "b10b");
}

TEST(Records, DefaultsForAbsentValuesAreWrittenInFull) {
  // Only two members are set, and the rest must still appear with their zero or empty values; git
  // alone is left out.
  FileVersion del;
  del.path = "x";
  del.deleted = true;
  EXPECT_EQ(json::to_json(del),
            R"({"path":"x","size":0,"modified_ns":0,"hash":"","chunks":[],"deleted":true,"at_ms":0,"vv":{},"author":""})");
  GitTag tag{.repo = "r", .branch = std::nullopt, .head = "h", .blob = std::nullopt};
  EXPECT_EQ(json::to_json(tag), R"({"repo":"r","branch":null,"head":"h"})");
}

TEST(Records, ReaderAcceptsOtherSpellingsOfTheSameRecord) {
  // The single text that each variant below must be rewritten to. It spells out vv and author,
  // which some variants omit.
  const std::string canonical = R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + id_b +
                                R"("],"deleted":false,"at_ms":3,"vv":{},"author":""})";
  std::string upper_id = id_b;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged, so only the letters a to f differ from id_b.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string variants[] = {
      // git given as null; keys reordered with white space and an unknown key
      R"({"git":null,"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + id_b +
          R"("],"deleted":false,"at_ms":3})",
      " {\n \"at_ms\" : 3, \"deleted\": false, \"chunks\": [\"" + upper_id +
          "\"], \"hash\": \"h\", \"modified_ns\": 2, \"size\": 1, \"path\": \"p\" } \n\t",
      // the array form, as short as its required fields allow
      R"(["p",1,2,"h",[")" + id_b + R"("],false,3])",
      R"(["p",1,2,"h",[")" + id_b + R"("],false,3,{},"",null])",
  };
  for (const auto& text : variants) {
    auto fv = json::from_json<FileVersion>(text);
    ASSERT_TRUE(fv.has_value()) << text << "\n" << fv.error();
    EXPECT_EQ(json::to_json(*fv), canonical) << text;
  }
  // A member this build does not know is kept and written back unchanged,
  // after the known ones, wherever it sits.
  auto newer = json::from_json<FileVersion>(
      R"({"mode":493,"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + id_b +
      R"("],"deleted":false,"at_ms":3,"git":{"repo":"r","head":"h","lfs":true},"xattrs":{"a":[1,{"deep":[null,"x"]}]}})");
  ASSERT_TRUE(newer.has_value()) << newer.error();
  // Dropping the last character removes the closing brace so that more members can follow. The
  // expected text has git first, then mode and xattrs, although mode led the input; lfs stays
  // inside git, since each record keeps its own unknown members.
  EXPECT_EQ(json::to_json(*newer), canonical.substr(0, canonical.size() - 1) +
                                       R"(,"git":{"repo":"r","branch":null,"head":"h","lfs":true},)"
                                       R"("mode":493,"xattrs":{"a":[1,{"deep":[null,"x"]}]}})");
  // The two optionals are normalised in opposite ways: a null blob disappears, while a missing
  // branch is written as null.
  auto tag = json::from_json<GitTag>(R"({"head":"h","repo":"r","blob":null})");
  ASSERT_TRUE(tag.has_value()) << tag.error();
  EXPECT_EQ(json::to_json(*tag), R"({"repo":"r","branch":null,"head":"h"})");
}

TEST(Records, ReaderRefusesBadInputWithItsReason) {
  // Builds an object with the seven required fields in place, so what is appended is the only
  // fault. The argument must be empty or begin with a comma.
  auto fv = [](std::string fields) {
    return "{\"path\":\"p\",\"size\":1,\"modified_ns\":2,\"hash\":\"h\",\"chunks\":[],\"deleted\":false,\"at_ms\":3" +
           fields + "}";
  };
  struct Case {
    std::string text;
    // Looked up as a substring of the error. An empty one matches any message, so such a case
    // checks only that the text is refused.
    std::string message_part;
  };
  // The number cases sit just past the limits: 18446744073709551616 is one above the largest
  // uint64_t and 9223372036854775808 one above the largest int64_t. Chunk ids fail at 63 and 65
  // digits, and at 64 with a g. The six-element array lacks at_ms, yet the message names all 10
  // elements, not the seven that would do.
  const Case file_versions[] = {
      {fv(",\"path\":\"q\""), "`path`"},
      {R"({"size":-1,"path":"p","modified_ns":2,"hash":"h","chunks":[],"deleted":false,"at_ms":3})", "-1"},
      {R"({"size":1.5,"path":"p","modified_ns":2,"hash":"h","chunks":[],"deleted":false,"at_ms":3})", "1.5"},
      {R"({"size":1e3,"path":"p","modified_ns":2,"hash":"h","chunks":[],"deleted":false,"at_ms":3})", "1e3"},
      {R"({"size":18446744073709551616,"path":"p","modified_ns":2,"hash":"h","chunks":[],"deleted":false,"at_ms":3})",
       "18446744073709551616"},
      {R"({"at_ms":9223372036854775808,"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[],"deleted":false})",
       "9223372036854775808"},
      {R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + std::string(63, 'a') +
           R"("],"deleted":false,"at_ms":3})",
       "chunk id"},
      {R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + std::string(65, 'a') +
           R"("],"deleted":false,"at_ms":3})",
       "chunk id"},
      {R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[")" + std::string(63, 'a') + "g" +
           R"("],"deleted":false,"at_ms":3})",
       "chunk id"},
      {fv(",\"vv\":{\"d\":-1}"), "-1"},
      {fv(",\"vv\":{\"d\":1.5}"), "1.5"},
      {fv(",\"vv\":null"), "null"},
      {fv(",\"author\":null"), "null"},
      {fv(",\"git\":{\"repo\":\"r\"}"), "missing field `head`"},
      {fv(",\"git\":5"), "struct GitTag"},
      {R"({"path":null,"size":1,"modified_ns":2,"hash":"h","chunks":[],"deleted":false,"at_ms":3})", "null"},
      {R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[],"deleted":false})", "missing field `at_ms`"},
      {R"({"path":"p","size":1,"modified_ns":2,"hash":"h","chunks":[],"deleted":0,"at_ms":3})", "boolean"},
      {fv("") + " x", ""},
      {fv("") + "{}", ""},
      {R"("p")", "struct FileVersion"},
      {R"(["p",1,2,"h",[],false])", "struct FileVersion with 10 elements"},
  };
  for (const auto& c : file_versions) {
    auto r = json::from_json<FileVersion>(c.text);
    // Must be an ASSERT: r.error() may be read only when r holds no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << "\n" << r.error();
  }

  // A valid version, so the refusals that embed it come from the outer record.
  const std::string version = fv("");
  struct Other {
    json::Read<bool> (*read)(const std::string&);
    std::string text;
    std::string message_part;
  };
  // Picks the record type from the argument and returns a reader for it. The inner lambda captures
  // nothing, so the unary plus can turn it into a plain function pointer; discarding the record
  // and returning true gives every type the same signature, and one table can hold them all.
  auto reads = []<class T>(std::type_identity<T>) {
    return +[](const std::string& t) -> json::Read<bool> {
      auto r = json::from_json<T>(t);
      if (!r) return std::unexpected(r.error());
      return true;
    };
  };
  // Replaced reports 4 elements, not 5, because held_ms has no place in the array form. The empty
  // version inside Recorded shows that an error in a nested record reaches the caller.
  const Other others[] = {
      {reads(std::type_identity<Replaced>{}), R"({"version":)" + version + R"(,"replaced_ms":1,"by":"d"})",
       "missing field `deleted`"},
      {reads(std::type_identity<Replaced>{}), "[]", "struct Replaced with 4 elements"},
      {reads(std::type_identity<Replaced>{}), "true", "struct Replaced"},
      {reads(std::type_identity<Recorded>{}), R"({"seq":-1,"version":)" + version + "}", "-1"},
      {reads(std::type_identity<Recorded>{}), "[1]", "struct Recorded with 2 elements"},
      {reads(std::type_identity<Recorded>{}), R"({"seq":1,"version":{}})", "missing field `path`"},
      {reads(std::type_identity<RepoHead>{}), R"({"repo":"r","head":"h"})", "missing field `at_ms`"},
      {reads(std::type_identity<RepoHead>{}), R"(["r"])", "struct RepoHead with 4 elements"},
      {reads(std::type_identity<RepoHead>{}), R"({"repo":"r","head":"h","at_ms":1,"head":"i"})", "`head`"},
      {reads(std::type_identity<GitTag>{}), R"(["r",null])", "struct GitTag with 4 elements"},
      {reads(std::type_identity<GitTag>{}), R"({"repo":"r","head":null})", "null"},
      {reads(std::type_identity<GitTag>{}), "null", "struct GitTag"},
  };
  for (const auto& c : others) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << "\n" << r.error();
  }
}

}  // namespace
}  // namespace kr::store
