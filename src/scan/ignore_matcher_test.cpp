#include <gtest/gtest.h>

#include "scan/ignore_matcher.h"
#include "scan/rules.h"

namespace kr::scan {
namespace {

using A = IgnoreMatcher::Answer;

std::shared_ptr<const IgnoreMatcher> matcher(std::string_view text, std::string root = "/r") {
  IgnoreMatcher::Builder b(std::move(root), true);
  b.add_file_text(text);
  return b.build();
}

struct Case {
  const char* rules;
  const char* path;  // relative to the matcher's root
  bool is_dir;
  A want;
  const char* pattern = nullptr;
};

TEST(IgnoreMatcher, PatternRules) {
  const Case cases[] = {
      {"*.log", "a/b/x.LOG", false, A::Ignore, "*.log"},
      {"build/", "build", true, A::Ignore, "build/"},
      {"build/", "build", false, A::None},
      {"/out", "out", true, A::Ignore, "/out"},
      {"/out", "b/out", true, A::None},
      {"a/b", "a/b", false, A::Ignore},
      {"a/b", "x/a/b", false, A::None},
      {"**/foo", "x/y/foo", false, A::Ignore},
      {"**/foo", "foo", false, A::Ignore},
      {"a/**/b", "a/b", false, A::Ignore},
      {"a/**/b", "a/x/y/b", false, A::Ignore},
      {"a/**/b", "a/xb", false, A::None},
      {"a/**", "a/x/y", false, A::Ignore},
      {"a/**", "a", true, A::None},
      {"**", "any/thing", false, A::Ignore},
      {"*.txt\n!keep.txt", "keep.txt", false, A::Whitelist, "!keep.txt"},
      {"!keep.txt\n*.txt", "keep.txt", false, A::Ignore, "*.txt"},
      {"x*", "a/xyz", false, A::Ignore},
      {"/x*", "xa/b", false, A::None},
      {"/*.c", "d/a.c", false, A::None},
      {"/*.c", "a.c", false, A::Ignore},
      {"?.c", "ab.c", false, A::None},
      {"?.c", "\xC3\xA9.c", false, A::Ignore},
      {"[abc].c", "B.c", false, A::Ignore},
      {"[!abc].c", "d.c", false, A::Ignore},
      {"[!abc].c", "a.c", false, A::None},
      {"[a-c]x", "Bx", false, A::Ignore},
      {"a[/]b", "a/b", false, A::None},
      {"*.{png,jpg}", "p.JPG", false, A::Ignore},
      {"*.{png,jpg}", "p.gif", false, A::None},
      {"{a,b/c}/d", "b/c/d", false, A::Ignore},
      {"a[b", "a[b", false, A::Ignore},
      {"\\#x", "#x", false, A::Ignore, "\\#x"},
      {"\\!x", "!x", false, A::Ignore},
      {"# comment\n\n   \nz", "z", false, A::Ignore},
      {"trail   ", "trail", false, A::Ignore, "trail"},
      {"sp\\ ", "sp ", false, A::Ignore},
      {"dir\\/", "dir", true, A::Ignore},
      {"README.MD", "readme.md", false, A::Ignore},
      {"a\\*b", "a*b", false, A::Ignore},
      {"a\\*b", "axb", false, A::None},
      {"bad**\nok", "ok", false, A::Ignore, "ok"},
      {"\xEF\xBB\xBF" "first", "first", false, A::Ignore},
      {"one\r\ntwo\r\n", "one", false, A::Ignore, "one"},
  };
  for (const Case& c : cases) {
    auto m = matcher(c.rules);
    auto got = m->matched(std::string("/r/") + c.path, c.is_dir);
    EXPECT_EQ(got.answer, c.want) << c.rules << " ~ " << c.path;
    if (c.pattern && got.pattern) {
      EXPECT_EQ(*got.pattern, c.pattern) << c.rules;
    }
  }
}

TEST(IgnoreMatcher, PathsOutsideOrUnnormalised) {
  auto m = matcher("/a/b", "/r");
  EXPECT_EQ(m->matched("/r//a/./b", false).answer, A::Ignore);
  EXPECT_EQ(m->matched("/other/a/b", false).answer, A::None);
  EXPECT_EQ(m->matched("/rx/a/b", false).answer, A::None);
  auto rel = matcher("x", "./w");
  EXPECT_EQ(rel->root(), "w");
  EXPECT_EQ(rel->matched("w/x", false).answer, A::Ignore);
}

TEST(IgnoreMatcher, InvalidUtf8StopsReading) {
  auto first = matcher("\xFFone\ntwo\n");
  EXPECT_EQ(first->size(), 0u);
  auto third = matcher("one\ntwo\nth\xC3ree\nfour\n");
  EXPECT_EQ(third->size(), 2u);
  EXPECT_EQ(third->matched("/r/two", false).answer, A::Ignore);
  EXPECT_EQ(third->matched("/r/four", false).answer, A::None);
}

TEST(IgnoreMatcher, PathologicalPatternsStayLinear) {
  // A backtracking matcher takes exponential time on these.
  auto m = matcher("a*a*a*a*a*a*a*a*a*a*a*b\n/x/**/a/**/a/**/a/**/a/**/b\n{a*a*a*a*a*a*c,a*a*a*a*a*a*d}");
  std::string name(20000, 'a');
  EXPECT_EQ(m->matched("/r/" + name, false).answer, A::None);
  std::string deep = "x";
  for (int i = 0; i < 2000; ++i) deep += "/a";
  EXPECT_EQ(m->matched("/r/" + deep, false).answer, A::None);
  EXPECT_EQ(m->matched("/r/" + name + "b", false).answer, A::Ignore);

  // Unclosed brackets are literal without rescanning the line at each one;
  // wide classes cost no more per character than narrow ones.
  std::string brackets, wide;
  for (int i = 0; i < 20000; ++i) brackets += "[a";
  for (int i = 0; i < 20; ++i) wide += "*[" + std::string(5000, '0') + "a]";
  auto hard = matcher(brackets + "\n" + wide);
  EXPECT_EQ(hard->matched("/r/" + brackets, false).answer, A::Ignore);
  EXPECT_EQ(hard->matched("/r/" + name, false).answer, A::Ignore);
  EXPECT_EQ(hard->matched("/r/" + name + "b", false).answer, A::None);
}

TEST(ParseIgnoreText, ReportsEachBadLineWithItsMessage) {
  EXPECT_EQ(parse_ignore_text("# comment\n\n{a,b\nok\n"),
            (std::vector<IgnoreProblem>{
                {3, "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"}}));
  EXPECT_TRUE(parse_ignore_text("").empty());
  EXPECT_TRUE(parse_ignore_text("# c\n\n*.log\n!keep.log\n/build/\na[b\n**/x/**\nx[z-a\n").empty());

  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"a**", "error parsing glob 'a**': invalid use of **; must be one path component"},
      {"**b/c", "error parsing glob '**b/c': invalid use of **; must be one path component"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"x\\", "error parsing glob 'x\\': dangling '\\'"},
      {"!{x  ", "error parsing glob '!{x': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
  };
  for (const Case& c : cases) {
    auto problems = parse_ignore_text(std::string("ok\r\n") + c.line);
    ASSERT_EQ(problems.size(), 1u) << c.line;
    EXPECT_EQ(problems[0].line, 2u);
    EXPECT_EQ(problems[0].message, c.message);
  }
}

}  // namespace
}  // namespace kr::scan
