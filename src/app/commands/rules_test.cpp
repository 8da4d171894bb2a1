#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "app/commands/rules.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::App;
using testing::args;
using testing::shown;

Answer ok(std::string json) { return Answer(std::move(json)); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }

TEST(Rules, ReadsTheFolderRuleFileAsItIs) {
  test::TempDir dir;
  App app({dir.str()});
  EXPECT_EQ(app("rules", args({{"folder", dir.str()}})), ok(R"("")"));
  test::write_text(dir / ".kestruneignore", "build/\r\n*.log");
  EXPECT_EQ(app("rules", args({{"folder", dir.str()}})), ok(R"("build/\r\n*.log")"));
  test::write_text(dir / ".kestruneignore", "caf\xe9\n");
  EXPECT_EQ(app("rules", args({{"folder", dir.str()}})), err(".kestruneignore is not UTF-8 text"));
  fs::remove(dir / ".kestruneignore");
  fs::create_directory(dir / ".kestruneignore");
  EXPECT_EQ(shown(app("rules", args({{"folder", dir.str()}}))), "error: Is a directory (os error 21)");
}

// The command runs on the thread that draws the window: whatever stands at
// the rule file's name is answered at once, and only the rule file of a
// configured folder is ever read.
TEST(Rules, ReadsOnlyAConfiguredFoldersRegularRuleFileAndNeverWaits) {
  test::TempDir dir, outside;
  test::write_text(outside / "secret.txt", "secret");
  test::write_text(outside / ".kestruneignore", "theirs/\n");
  App app({dir.str()});
  const fs::path rules = dir / ".kestruneignore";
  auto read = [&](const std::string& folder) { return app("rules", args({{"folder", folder}})); };

  ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return read(dir.str()); });
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    // Let the waiting reader go before failing.
    int fd = ::open(rules.c_str(), O_WRONLY);
    ::close(fd);
    FAIL() << "rules waited on a FIFO";
  }
  EXPECT_EQ(answer.get(), err(".kestruneignore is not a regular file"));

  const std::pair<std::string, fs::path> links[] = {
      {"a device", "/dev/zero"},
      {"a rule file elsewhere", outside / ".kestruneignore"},
  };
  for (const auto& [what, target] : links) {
    fs::remove(rules);
    fs::create_symlink(target, rules);
    EXPECT_EQ(read(dir.str()), err(".kestruneignore is not a regular file")) << what;
  }
  fs::remove(rules);
  test::write_text(rules, std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(read(dir.str()), err(".kestruneignore is larger than 1 MiB"));

  EXPECT_EQ(read(outside.str()), err("not a synced folder"));
  const std::string cut = (outside / "secret.txt").string() + std::string(1, '\0');
  Answer refused = read(cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("secret"), std::string::npos) << refused.error();
}

TEST(SaveRules, WritesWholeFilesOnlyIntoConfiguredFolders) {
  test::TempDir dir;
  const fs::path rules = dir / ".kestruneignore";
  App app({dir.str()});
  auto save = [&](const std::string& folder, const std::string& text) {
    return app("save_rules", args({{"folder", folder}, {"text", text}}));
  };

  EXPECT_EQ(save("/elsewhere", "x"), err("not a synced folder"));
  EXPECT_EQ(save(dir.str(), "_build/"), ok("null"));
  EXPECT_EQ(test::read_text(rules), "_build/\n");
  // The same folder written otherwise is still the configured one.
  EXPECT_EQ(save(dir.str() + "//", "a\r\nb\n"), ok("null"));
  EXPECT_EQ(save(dir.str() + "/./", "a\r\nb\n"), ok("null"));
  EXPECT_EQ(test::read_text(rules), "a\r\nb\n");

  // A pattern error names the first bad line, and nothing is written.
  Answer bad = save(dir.str(), "ok/\n# note\n{a,{b}}\nalso[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("line 3: ", 0), 0u) << bad.error();
  EXPECT_EQ(test::read_text(rules), "a\r\nb\n");

  // Blank text removes the file; with none there it is still fine.
  EXPECT_EQ(save(dir.str(), " \n\t\r\n\u3000"), ok("null"));
  EXPECT_FALSE(fs::exists(rules));
  EXPECT_EQ(save(dir.str(), "\n"), ok("null"));
  EXPECT_FALSE(fs::exists(dir / ".kestruneignore.tmp"));
}

TEST(SaveRules, NeverWritesThroughALinkAtTheTemporaryName) {
  test::TempDir dir, outside;
  test::write_text(outside / "victim", "mine");
  fs::create_symlink(outside / "victim", dir / ".kestruneignore.tmp");
  App app({dir.str()});
  EXPECT_EQ(app("save_rules", args({{"folder", dir.str()}, {"text", "x/"}})), ok("null"));
  EXPECT_EQ(test::read_text(outside / "victim"), "mine");
  EXPECT_EQ(test::read_text(dir / ".kestruneignore"), "x/\n");
}

TEST(ExplainPath, AnswersTheScannersVerdict) {
  test::TempDir dir;
  test::write_text(dir / "package.json", "{}");
  test::write_text(dir / "node_modules/x/index.js", "");
  test::write_text(dir / "src/main.js", "");
  test::write_text(dir / "logs/today.log", "");
  test::write_text(dir / ".kestruneignore", "*.log\n");
  App app;
  auto explain = [&](const std::string& path) {
    return app("explain_path", args({{"folder", dir.str()}, {"path", path}}));
  };
  EXPECT_EQ(explain("node_modules/x/index.js"),
            ok(R"({"syncs":false,"reason":"node_modules is generated wherever it appears","at":"node_modules","exists":true})"))
      << shown(explain("node_modules/x/index.js"));
  EXPECT_EQ(explain((dir / "src/main.js").string()), ok(R"({"syncs":true,"reason":null,"at":null,"exists":true})"));
  EXPECT_EQ(explain("src"), ok(R"({"syncs":true,"reason":null,"at":null,"exists":true})"));
  EXPECT_EQ(explain("logs/today.log"),
            ok(R"({"syncs":false,"reason":"matches `*.log` in .kestruneignore","at":"logs/today.log","exists":true})"))
      << shown(explain("logs/today.log"));
  EXPECT_EQ(explain("src/gone.js"), ok(R"({"syncs":false,"reason":null,"at":null,"exists":false})"));
  EXPECT_EQ(explain("/etc/passwd"), err("path is not inside the root"));
  EXPECT_EQ(explain("../x"), err("path is not inside the root"));
}

// A fixture folder of each kind of thing the report tells apart.
void make_project(const test::TempDir& dir) {
  test::write_text(dir / "top.txt", "abc");
  test::write_text(dir / "web/package.json", "{}");
  test::write_text(dir / "web/index.js", "console.log(1)\n");
  test::write_text(dir / "web/node_modules/left-pad/index.js", std::string(1000, 'x'));
  test::write_text(dir / "web/node_modules/left-pad/package.json", "{}");
  test::write_text(dir / "web/coverage/lcov.info", std::string(50, 'c'));
  test::write_text(dir / "tools/helper.dll", std::string(10, 'd'));
  test::write_text(dir / "tools/App.EXE", std::string(20, 'e'));
  test::write_text(dir / "tools/debug.log", "log");
  test::write_text(dir / "tools/.gitignore", "*.log\n");
  fs::create_directories(dir / "media");
  fs::resize_file((test::write_text(dir / "media/disk.img", ""), dir / "media/disk.img"), 104857600);
  fs::resize_file((test::write_text(dir / "media/almost.img", ""), dir / "media/almost.img"), 104857599);
}

TEST(ScanFolder, ReportsWhatSyncsAndWhatIsSkippedByReasonAndFolder) {
  test::TempDir dir, git_home;
  make_project(dir);
  test::isolate_git(git_home);
  ASSERT_EQ(std::system(("git init -q " + (dir / "repo").string() + " && cd " + (dir / "repo").string() +
                         " && echo hi > a.txt && git add a.txt && git commit -qm one")
                            .c_str()),
            0);
  App app;
  const std::string folder = dir.str();

  Answer quick = app("scan_folder", args({{"folder", folder}, {"measure", "false"}}));
  ASSERT_TRUE(quick) << quick.error();
  auto q = nlohmann::ordered_json::parse(*quick);
  // Synced: top.txt, web/package.json, web/index.js, tools/.gitignore, the two
  // tool binaries, the two images, repo/a.txt.
  EXPECT_EQ(q["synced"]["files"].get<uint64_t>(), 9u);
  EXPECT_EQ(q["skippedFolders"].get<uint64_t>(), 3u);  // node_modules, coverage, repo/.git
  EXPECT_EQ(q["skipped"]["files"].get<uint64_t>(), 1u);  // tools/debug.log; folders are not sized
  EXPECT_FALSE(q["measured"].get<bool>());
  std::string big = q["biggestSkipped"].dump();
  EXPECT_NE(big.find(R"({"path":"web/node_modules","label":"node_modules","bytes":0,"files":0})"), std::string::npos)
      << big;
  EXPECT_NE(big.find(R"j({"path":"web/coverage","label":"Build output (node)","bytes":0,"files":0})j"),
            std::string::npos)
      << big;
  EXPECT_NE(big.find(R"j({"path":"repo/.git","label":"Git history (.git)")j"), std::string::npos) << big;
  EXPECT_EQ(q["suspects"].dump(),
            R"([{"path":"media/disk.img","label":"large","bytes":104857600,"files":1},)"
            R"({"path":"tools/App.EXE","label":"binary","bytes":20,"files":1},)"
            R"({"path":"tools/helper.dll","label":"binary","bytes":10,"files":1}])");

  Answer full = app("scan_folder", args({{"folder", folder}, {"measure", "true"}}));
  ASSERT_TRUE(full) << full.error();
  auto f = nlohmann::ordered_json::parse(*full);
  EXPECT_TRUE(f["measured"].get<bool>());
  std::string reasons = f["reasons"].dump();
  EXPECT_NE(reasons.find(R"({"label":"node_modules","synced":{"files":0,"bytes":0},"skipped":{"files":2,"bytes":1002}})"),
            std::string::npos)
      << reasons;
  EXPECT_NE(reasons.find(R"({"label":"Ignored by .gitignore","synced":{"files":0,"bytes":0},"skipped":{"files":1,"bytes":3}})"),
            std::string::npos)
      << reasons;
  // The images make "media" the biggest folder row; the files at the top
  // are one row.
  std::string folders = f["folders"].dump();
  EXPECT_EQ(folders.rfind(R"([{"label":"media","synced":{"files":2,"bytes":209715199})", 0), 0u) << folders;
  EXPECT_NE(folders.find(R"j({"label":"(files at the top)","synced":{"files":1,"bytes":3},"skipped":{"files":0,"bytes":0}})j"),
            std::string::npos)
      << folders;
  EXPECT_GT(f["skipped"]["files"].get<uint64_t>(), 3u);  // the measured .git adds its objects
  EXPECT_TRUE(f["seconds"].is_number());
}

TEST(ScanFolder, CutsItsListsToTwelveInWalkOrder) {
  test::TempDir dir;
  for (int i = 0; i < 13; ++i) fs::create_directories(dir / ("d" + std::to_string(10 + i)) / "__pycache__");
  for (int i = 0; i < 14; ++i) test::write_text(dir / ("b" + std::to_string(10 + i) + ".so"), "");
  App app;
  Answer a = app("scan_folder", args({{"folder", dir.str()}, {"measure", "false"}}));
  ASSERT_TRUE(a) << a.error();
  auto v = nlohmann::ordered_json::parse(*a);
  EXPECT_EQ(v["skippedFolders"].get<uint64_t>(), 13u);
  ASSERT_EQ(v["biggestSkipped"].size(), 12u);
  EXPECT_EQ(v["biggestSkipped"].front()["path"].get<std::string>(), "d10/__pycache__");
  EXPECT_EQ(v["biggestSkipped"].back()["path"].get<std::string>(), "d21/__pycache__");
  EXPECT_EQ(v["biggestSkipped"].back()["label"].get<std::string>(), "Python caches");
  EXPECT_EQ(v["suspects"].size(), 12u);
}

TEST(ScanFolder, MissingFolderGivesAnEmptyReport) {
  App app;
  Answer a = app("scan_folder", args({{"folder", "/no/such/folder"}, {"measure", "true"}}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->rfind(R"({"synced":{"files":0,"bytes":0},"skipped":{"files":0,"bytes":0},"skippedFolders":0,)"
                     R"("measured":true,"reasons":[],"folders":[],"biggestSkipped":[],"suspects":[],"seconds":)",
                     0),
            0u)
      << *a;
}

TEST(ScanFolder, ANewerScanOfTheSameFolderStopsTheOlderOne) {
  test::TempDir dir;
  for (int d = 0; d < 400; ++d)
    for (int f = 0; f < 50; ++f) test::write_text(dir / ("d" + std::to_string(d)) / std::to_string(f), "");
  App app;
  const std::string scan = args({{"folder", dir.str()}, {"measure", "true"}});
  std::promise<Answer> first;
  dispatch(*app.state, "scan_folder", scan, [&](Answer a) { first.set_value(std::move(a)); });
  // Once the first walks, a second of the same folder takes its place.
  while (app.state->scans.copy().empty()) std::this_thread::yield();
  Answer second = app("scan_folder", scan);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(nlohmann::ordered_json::parse(*second)["synced"]["files"].get<uint64_t>(), 20000u);
  EXPECT_EQ(first.get_future().get(), err("a newer scan of this folder took this one's place"));
  EXPECT_TRUE(app.state->scans.copy().empty());
}

TEST(SkipLabel, NamesEachReason) {
  using R = scan::ExclusionReason;
  const std::vector<std::pair<R, std::string>> cases = {
      {R::git_database(), "Git history (.git)"},
      {R::signature("pyvenv.cfg"), "Python virtualenvs"},
      {R::signature("CACHEDIR.TAG"), "Caches (CACHEDIR.TAG)"},
      {R::signature("CMakeCache.txt"), "CMake build folders"},
      {R::signature("config.status"), "Generated (config.status)"},
      {R::generated_anywhere(".vs"), "Visual Studio cache (.vs)"},
      {R::generated_anywhere(".ruff_cache"), "Python caches"},
      {R::generated_anywhere("bower_components"), "node_modules"},
      {R::generated_anywhere(".gradle"), ".gradle"},
      {R::project_output("rust"), "Build output (rust)"},
      {R::clutter(), "Temp and system files"},
      {R::gitignore("*.o"), "Ignored by .gitignore"},
      {R::kestruneignore("x"), "Your .kestruneignore rules"},
      {R::link(), "Links"},
  };
  for (const auto& [reason, label] : cases) EXPECT_EQ(skip_label(reason), label);
  EXPECT_EQ(top_label("/s/", "/s/a"), "(files at the top)");
  EXPECT_EQ(top_label("/s", "/s/a/b/c"), "a");
  EXPECT_EQ(slash_path("/s", "/s/a\\b/c"), "a/b/c");
  EXPECT_EQ(slash_path("/s", "/t/x"), "/t/x");
}

}  // namespace
}  // namespace kr::commands
