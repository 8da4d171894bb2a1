#include "app/home/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "app/home/test_home.h"

namespace kr::diag {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Log, EachCallAppendsOneTimedLine) {
  test::TestHome home;
  EXPECT_EQ(logs_dir(), home.logs().string());
  log("Kestrune 0.1.1 started");
  log("[/home/me/Code] engine starting");
  std::string text = read_text(home.logs() / "kestrune.log");
  ASSERT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  std::regex shape(R"(\d{4}-\d\d-\d\d \d{6}Z (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1], "Kestrune 0.1.1 started");
  ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
  EXPECT_EQ(m[1], "[/home/me/Code] engine starting");
  EXPECT_EQ(fs::status(home.logs()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home.logs() / "kestrune.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A removed logs folder is made again by the next line.
  fs::remove_all(home.logs());
  log("again");
  EXPECT_EQ(lines_of(read_text(home.logs() / "kestrune.log")).size(), 1u);
}

TEST(Log, RotatesOnlyAboveTwoMebibytes) {
  for (uint64_t size : {kLogLimit, kLogLimit + 1}) {
    test::TestHome home;
    fs::create_directories(home.logs());
    write_text(home.logs() / "kestrune.log", std::string(size, 'x'));
    write_text(home.logs() / "kestrune.1.log", "older");
    log("next");
    std::string log_now = read_text(home.logs() / "kestrune.log");
    std::string older = read_text(home.logs() / "kestrune.1.log");
    if (size == kLogLimit) {
      EXPECT_EQ(log_now.size(), size + 24) << size;
      EXPECT_EQ(older, "older");
    } else {
      EXPECT_EQ(older.size(), size);
      EXPECT_EQ(log_now.size(), 24u);
      EXPECT_TRUE(log_now.ends_with(" next\n"));
    }
  }
}

TEST(Log, ValuesNeverForgeLinesAndSecretsNeverReachTheFile) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain caf\xc3\xa9 \xe2\x9c\x93", "plain caf\xc3\xa9 \xe2\x9c\x93"},
      {"[/w] skipped a\n2026-01-01 000000Z forged", "[/w] skipped a\\n2026-01-01 000000Z forged"},
      {"cr\r tab\t esc\x1b[31m nul", "cr\\r tab\\t esc\\x1b[31m nul"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f bad\xff\xfe", "del\\x7f bad\\xff\\xfe"},
      {"c1\xc2\x85 c1\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9 nbsp\xc2\xa0",
       "c1\\u0085 c1\\u009b ls\\u2028 ps\\u2029 nbsp\xc2\xa0"},
      // What reorders text: overrides, embeddings, isolates and marks.
      {"invoice\xe2\x80\xae" "fdp.exe", "invoice\\u202efdp.exe"},
      {"lre\xe2\x80\xaa lri\xe2\x81\xa6 pdi\xe2\x81\xa9 lrm\xe2\x80\x8e rlm\xe2\x80\x8f alm\xd8\x9c zwj\xe2\x80\x8d",
       "lre\\u202a lri\\u2066 pdi\\u2069 lrm\\u200e rlm\\u200f alm\\u061c zwj\xe2\x80\x8d"},
      {"opening s3://AKIAXX:s3cr3t/+k@bucket/pre?endpoint=https://user:pa55@host:9000&region=x failed",
       "opening s3://bucket/pre?endpoint=https://host:9000&region=x failed"},
      {"s3://bucket/prefix and me@example.com", "s3://bucket/prefix and me@example.com"},
      {"'https://tok/en@host/p' \"s3://a:b@c\"", "'https://host/p' \"s3://c\""},
      {"text KESTRUNE-SETUP-1:00ff1a2b3c here", "text KESTRUNE-SETUP-1:(hidden) here"},
      {"key 0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z0123-45678-9ABCD-EFGHJ-KMNPQ-RSTVW.",
       "key (hidden recovery key)."},
      {"not a key 0123A-BCDEF", "not a key 0123A-BCDEF"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;

  test::TestHome home;
  log("bad\nsecond line s3://k:SECRET@b");
  std::string text = read_text(home.logs() / "kestrune.log");
  EXPECT_EQ(lines_of(text).size(), 1u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  test::TestHome home;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log("thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
    });
  for (auto& t : threads) t.join();
  auto lines = lines_of(read_text(home.logs() / "kestrune.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape(R"(\d{4}-\d\d-\d\d \d{6}Z thread (\d) line (\d+) end)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
  }
}

TEST(Log, AHomeThatCannotHoldALogLosesTheLineQuietly) {
  test::TempDir dir;
  write_text(dir / "file", "");
  test::EnvGuard var("KESTRUNE_HOME");
  ::setenv("KESTRUNE_HOME", (dir / "file").c_str(), 1);
  log("lost");
  EXPECT_EQ(read_text(dir / "file"), "");
}

TEST(Log, EngineEventsOfElevenKindsReachTheLog) {
  using namespace engine::events;
  struct Case {
    engine::Event event;
    const char* line;  // nullptr: not logged
  };
  const Case cases[] = {
      {{Scanned{"(root)", 3, 1, {}}}, nullptr},
      {{Captured{"a.txt", 5}}, nullptr},
      {{Deleted{"a.txt"}}, nullptr},
      {{Hot{"build"}}, nullptr},
      {{Cooled{"build"}}, nullptr},
      {{Deferred{"a", "busy"}}, nullptr},
      {{Skipped{"big.iso", "larger than the limit"}}, "[/w] skipped big.iso larger than the limit"},
      {{Uploaded{7, 2, 100}}, "[/w] uploaded commit 7: 2 changes, 100 bytes"},
      {{UploadRetry{"timed out", 2}}, "[/w] upload-retry attempt 2: timed out"},
      {{Received{"laptop", 3}}, "[/w] received 3 changes from laptop"},
      {{Applied{"a", "laptop", false}}, nullptr},
      {{Conflict{"a.txt", "a (conflict).txt"}}, "[/w] conflict a.txt other version kept as a (conflict).txt"},
      {{Merged{"m.txt", "laptop"}}, "[/w] merged m.txt with laptop's edit"},
      {{ShortLived{"t"}}, nullptr},
      {{Compacted{4, 2}}, "[/w] compacted journal folded into 4 entries, 2 objects replaced"},
      {{Held{".git", "git is working"}}, "[/w] held .git git is working"},
      {{Followed{"r", "main", "0123456789abcdef", "laptop"}}, "[/w] followed r main moved to 0123456789 to match laptop"},
      {{Cleanup{}}, "[/w] cleanup 0 packs deleted (0 bytes), 0 condemned, 0 needed again, 0 bytes repacked; 0 bytes "
                    "stored, 0 in use"},
      {{ErrorEvent{"evil\nname", "no access"}}, "[/w] error evil\\nname no access"},
      {{ErrorEvent{"", ""}}, "[/w] error"},
  };
  test::TestHome home;
  auto callback = engine_callback("/w");
  std::vector<std::string> want;
  for (const Case& c : cases) {
    callback(c.event);
    if (c.line) want.push_back(c.line);
  }
  auto lines = lines_of(read_text(home.logs() / "kestrune.log"));
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(19), want[i]);
}

}  // namespace
}  // namespace kr::diag
