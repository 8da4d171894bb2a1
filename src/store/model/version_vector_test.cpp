/*
 * Checks comparison, bump, merge and JSON text of version vectors, chiefly through tables of
 * inputs and wanted results. Bump and merge results are compared as canonical text, so these tests
 * rely on the encoder as well. The parsing tests go the other way, from text to vector, and list
 * what must be refused.
 */
#include "store/model/version_vector.h"

#include <gtest/gtest.h>

namespace kr::store {
namespace {

// The constructor from a map is explicit, so the tables need this helper to build vectors from
// brace lists.
VersionVector vv(VersionVector::Map m) { return VersionVector(std::move(m)); }

TEST(VersionVector, CompareTable) {
  struct Case {
    VersionVector a, b;
    VvOrder want;
  };
  // An absent device and a counter of 0 compare as Equal here, although operator== tells the two
  // maps apart.
  const Case cases[] = {
      {vv({}), vv({}), VvOrder::Equal},
      {vv({}), vv({{"d", 0}}), VvOrder::Equal},
      {vv({}), vv({{"d", 1}}), VvOrder::Older},
      {vv({{"p", 2}, {"q", 1}}), vv({{"p", 1}, {"q", 3}}), VvOrder::Concurrent},
      {vv({{"p", 2}, {"q", 3}}), vv({{"p", 1}, {"q", 3}}), VvOrder::Newer},
      {vv({{"p", 1}}), vv({{"q", 1}}), VvOrder::Concurrent},
      // counters compare unsigned
      {vv({{"p", UINT64_MAX}}), vv({{"p", 1}}), VvOrder::Newer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionVector::compare(c.a, c.b), c.want) << c.a.to_json() << " vs " << c.b.to_json();
    // Older and Newer mirror each other; Equal and Concurrent are symmetric.
    auto mirrored = static_cast<VvOrder>(((static_cast<int>(c.want) & 1) << 1) | (static_cast<int>(c.want) >> 1));
    // Swapping the arguments swaps the two bits: Older, 1, becomes (1 << 1) | 0 = 2, Newer, while
    // Concurrent, 3, becomes 2 | 1 = 3.
    EXPECT_EQ(VersionVector::compare(c.b, c.a), mirrored) << c.b.to_json() << " vs " << c.a.to_json();
  }
}

TEST(VersionVector, BumpTable) {
  struct Case {
    VersionVector a;
    int64_t floor;
    std::string want;
  };
  // The rule is max(counter + 1, floor): 5 with floor 3 gives 6, with floor 9000 gives 9000. Floor
  // -7 has to count as 0, since read as unsigned it would be close to 2^64 and win.
  const Case cases[] = {
      {vv({}), 0, R"({"d":1})"},
      {vv({{"d", 5}}), 3, R"({"d":6})"},
      {vv({{"d", 5}}), 9000, R"({"d":9000})"},
      {vv({{"d", 5}}), -7, R"({"d":6})"},
      {vv({{"e", 4}}), 2, R"({"d":2,"e":4})"},
      {vv({{"d", UINT64_MAX - 1}}), 0, R"({"d":18446744073709551615})"},
      // saturates rather than wrapping to 0
      {vv({{"d", UINT64_MAX}}), INT64_MAX, R"({"d":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    VersionVector before = c.a;
    VersionVector b = VersionVector::bump(c.a, "d", c.floor);
    EXPECT_EQ(b.to_json(), c.want);
    EXPECT_EQ(c.a, before);
    // At the largest value the bump changes nothing, so the result is Equal to its input, not
    // Newer.
    if (c.a.get("d") != UINT64_MAX) {
      EXPECT_EQ(VersionVector::compare(b, c.a), VvOrder::Newer);
    }
  }
}

TEST(VersionVector, MergeIsComponentMaximumAndLeavesInputs) {
  const VersionVector a = vv({{"p", 1}, {"r", 7}});
  const VersionVector b = vv({{"p", 3}, {"q", 0}});
  VersionVector m = VersionVector::merge(a, b);
  EXPECT_EQ(m.to_json(), R"({"p":3,"q":0,"r":7})");
  EXPECT_EQ(a.to_json(), R"({"p":1,"r":7})");
  EXPECT_EQ(b.to_json(), R"({"p":3,"q":0})");
  // A value below 2 is Equal or Older: the input is ahead of the merge for no device.
  EXPECT_LT(static_cast<int>(VersionVector::compare(a, m)), 2);
  EXPECT_LT(static_cast<int>(VersionVector::compare(b, m)), 2);
}

TEST(VersionVector, CanonicalTextOrdersByBytes) {
  VersionVector v;
  v.set("b", 2);
  v.set("a", 1);
  v.set("ab", 3);
  v.set("\xc3\xa9", 4);  // a byte above 0x7f sorts after ASCII
  v.set("Z", 5);
  EXPECT_EQ(v.to_json(), "{\"Z\":5,\"a\":1,\"ab\":3,\"b\":2,\"\xc3\xa9\":4}");
  EXPECT_EQ(json::to_json(v), v.to_json());
  EXPECT_EQ(VersionVector().to_json(), "{}");
}

TEST(VersionVector, ParseAcceptsAnyOrderAndKeepsTheLastRepeat) {
  // The counter 18446744073709551615 is 2^64 - 1 and must come back exactly; a detour through a
  // double would round it.
  auto v = VersionVector::parse(" {\"b\":2, \"a\":1, \"a\":9, \"m\":18446744073709551615} \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->to_json(), R"({"a":9,"b":2,"m":18446744073709551615})");
}

TEST(VersionVector, ParseRefuses) {
  // 18446744073709551616 is 2^64, one past the largest counter, and 1e3 is refused although its
  // value is whole.
  const char* bad[] = {
      R"({"a":-1})", R"({"a":1.5})", R"({"a":1e3})", R"({"a":18446744073709551616})", R"({"a":"1"})",
      R"({"a":null})", "null", "[]", "5", R"({"a":1} x)", R"({"a":1)",
  };
  for (const char* text : bad) EXPECT_FALSE(VersionVector::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace kr::store
