#include "app/update/version.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

TEST(VersionTest, ReadsTheGrammarStrictlyAndWritesItBackCanonically) {
  for (auto [text, canonical] : {std::pair{"0.1.1", "0.1.1"}, {"1.2.3-beta.1", "1.2.3-beta.1"},
                                 {"10.20.30-rc.1+build.0007", "10.20.30-rc.1+build.0007"},
                                 {"1.0.0-x-y.7a", "1.0.0-x-y.7a"}, {"1.0.0+exp", "1.0.0+exp"}}) {
    auto v = parse_version(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->text(), canonical);
  }
  // Whatever could change a file name, and what the grammar otherwise refuses.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.3-../x", "1.2.3-a/b", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "01.2.3", "1.2.3-01", "v1.2.3", " 1.2.3", "1.2.3 ", "1.-2.3", "1.2.3-a b",
                          "18446744073709551616.0.0", "1.2.3-é"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(VersionTest, OrdersAsSemanticVersions) {
  // Each is below the next.
  const char* ordered[] = {"0.1.1-alpha",   "0.1.1-alpha.1", "0.1.1-alpha.beta", "0.1.1-beta.2",
                           "0.1.1-beta.11", "0.1.1-rc.1",    "0.1.1",            "0.1.2-beta.1",
                           "0.1.10",        "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *parse_version(ordered[i]);
    auto b = *parse_version(ordered[i + 1]);
    EXPECT_LT(compare_versions(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(compare_versions(a, a), 0) << ordered[i];
  }
}

TEST(VersionTest, BuildMetadataCountsForNothing) {
  // Each pair is the same version, so neither is newer than the other.
  for (auto [x, y] : {std::pair{"1.2.3+x", "1.2.3"}, {"1.2.3+b.2", "1.2.3+b.1"}, {"1.2.3+1", "1.2.3+exp.sha.5114f85"},
                      {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"1.0.0-alpha+001", "1.0.0-alpha"}}) {
    auto a = *parse_version(x);
    auto b = *parse_version(y);
    EXPECT_EQ(compare_versions(a, b), 0) << x << " vs " << y;
    EXPECT_EQ(compare_versions(b, a), 0) << y << " vs " << x;
  }
  // Build metadata doesn't lift a pre-release to its release, nor above it.
  EXPECT_LT(compare_versions(*parse_version("1.2.3-rc.1+zzz"), *parse_version("1.2.3")), 0);
  EXPECT_GT(compare_versions(*parse_version("1.2.4-rc.1"), *parse_version("1.2.3+zzz")), 0);
}

}  // namespace
}  // namespace kr::update
