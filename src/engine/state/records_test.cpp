/*
 * Pins the text and blob forms of the state records by comparing encoder output with exact strings
 * and reading it back. The parse_ functions turn bad text into an empty value where the decode_
 * functions report failure, and the blob readers accept lengths that do not fit whole 32-byte ids.
 */
#include <gtest/gtest.h>

#include "engine/state/records.h"

namespace kr::state {
namespace {

TEST(Encodings, VectorTextIsCanonicalAndParseVvNeverFails) {
  VersionVector vv;
  vv.set("b", 1);
  vv.set("a", 2);
  EXPECT_EQ(vv_json(vv), R"({"a":2,"b":1})");
  EXPECT_EQ(vv_json(VersionVector{}), "{}");
  EXPECT_EQ(parse_vv(R"( {"b":1, "a":2} )"), vv);

  for (const char* bad : {"not json", R"({"a":-1})", R"({"a":1.5})", R"({"a":1} x)", "null", "[]", ""})
    EXPECT_EQ(parse_vv(bad), VersionVector{}) << bad;
  EXPECT_FALSE(decode_vv(R"({"a":-1})"));
}

TEST(Encodings, GitColumnNullAndBadTextReadAsNone) {
  GitTag tag{"repo", std::nullopt, "c0ffee", std::nullopt};
  EXPECT_EQ(encode_git_tag(tag), R"({"repo":"repo","branch":null,"head":"c0ffee"})");
  EXPECT_EQ(git_json(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_git(git_json(tag)), tag);
  EXPECT_EQ(parse_git(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_git(std::string(R"({"head":"x"})")), std::nullopt);  // repo missing
  EXPECT_EQ(parse_git(std::string("{")), std::nullopt);
}

TEST(Encodings, FileVersionTextRoundTrips) {
  FileVersion v;
  // The escape ends after \t, so the name holds a tab followed by "ab"; the encoder must escape
  // the tab and leave é as it is.
  v.path = "dir/t\tab é.txt";
  v.size = 3;
  v.modified_ns = -5;
  v.hash = std::string(64, 'a');
  // Parsed from upper case but expected in lower case below.
  v.chunks = {*ChunkId::parse(std::string(64, 'B'))};
  v.at_ms = 42;
  v.vv.set("d", 7);
  v.author = "d";
  std::string text = encode_file_version(v);
  EXPECT_EQ(text, "{\"path\":\"dir/t\\tab é.txt\",\"size\":3,\"modified_ns\":-5,\"hash\":\"" + std::string(64, 'a') +
                      "\",\"chunks\":[\"" + std::string(64, 'b') +
                      "\"],\"deleted\":false,\"at_ms\":42,\"vv\":{\"d\":7},\"author\":\"d\"}");
  EXPECT_EQ(*decode_file_version(text), v);
  EXPECT_FALSE(decode_file_version(R"({"path":"a","size":-1,"modified_ns":0,"hash":"","chunks":[],"deleted":false,"at_ms":0})"));
}

TEST(Encodings, BlobColumnsPadAndCut) {
  std::vector<uint8_t> blob(31, 0xab);
  Hash h = hash_from_blob(blob);
  EXPECT_EQ(h[30], 0xab);
  EXPECT_EQ(h[31], 0);
  blob.assign(40, 0xcd);
  Hash full;
  full.fill(0xcd);
  EXPECT_EQ(hash_from_blob(blob), full);
  EXPECT_EQ(hash_from_blob({}), Hash{});

  std::vector<uint8_t> chunks(70);
  // Each byte holds its own index, so ids[1] must start with 32. 70 bytes make two ids of 32; the
  // 6 left over are dropped and 64 come back.
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i] = static_cast<uint8_t>(i);
  auto ids = chunks_from_blob(chunks);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1].bytes[0], 32);
  EXPECT_EQ(chunks_to_blob(ids), std::vector<uint8_t>(chunks.begin(), chunks.begin() + 64));
}

}  // namespace
}  // namespace kr::state
