#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_test_support.h"
#include "app/commands/paths.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::App;
using testing::args;

Answer ok(std::string json) { return Answer(std::move(json)); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kOutside = "only files in synced folders can be opened";

TEST(SyncedPath, DecidesOnTheRealPath) {
  test::TempDir dir, outside;
  const fs::path sync = dir / "sync";
  test::write_text(sync / "notes.txt", "n");
  test::write_text(dir / "sync2/x.txt", "x");
  test::write_text(outside / "secret.txt", "s");
  fs::create_symlink(outside.path(), sync / "away");
  fs::create_symlink(sync / "notes.txt", sync / "near");
  fs::create_symlink(sync / "nothing-here", sync / "dangling");
  fs::create_symlink(sync, dir / "via");  // a link to the folder itself
  App app({sync.string()});

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {sync.string(), sync.string()},
      {sync.string() + "/", sync.string()},
      {(sync / "notes.txt").string(), (sync / "notes.txt").string()},
      {(sync / "sub/../notes.txt").string(), (sync / "notes.txt").string()},
      {(sync / "not/yet/there.txt").string(), (sync / "not/yet/there.txt").string()},
      {(sync / "near").string(), (sync / "notes.txt").string()},
      {(dir / "via/notes.txt").string(), (sync / "notes.txt").string()},
      {(dir / "sync2/x.txt").string(), std::nullopt},
      {(sync / "../sync2/x.txt").string(), std::nullopt},
      {(sync / "../../../../../../../../etc/passwd").string(), std::nullopt},
      {(sync / "away/secret.txt").string(), std::nullopt},
      {(sync / "away").string(), std::nullopt},
      {(sync / "missing/../../sync2/x.txt").string(), std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    auto got = synced_path(*app.state, path);
    if (want) {
      EXPECT_EQ(got.value_or("error: " + (got ? "" : got.error().text())), *want) << path;
    } else if (got) {
      ADD_FAILURE() << path << " gave " << *got;
    } else {
      EXPECT_EQ(got.error().text(), kOutside) << path;
    }
  }
  auto dangling = synced_path(*app.state, (sync / "dangling").string());
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().text().find("following the link"), std::string::npos) << dangling.error().text();
  EXPECT_EQ(synced_path(*app.state, "").error().text(), "cannot make an empty path absolute");
}

// "link/.." and "missing/../link" look inside the synced folder as text, but
// the file system (and the desktop's opener, which takes ".." as text before
// it follows links) goes through the link out of it. What a path names on
// disk decides, and the command acts on what was decided.
TEST(SyncedPath, LinksAndDotDotAreTakenAsTheFileSystemTakesThem) {
  test::TempDir dir, outside;
  const fs::path sync = dir / "sync";
  test::write_text(sync / "notes.txt", "n");
  test::write_text(outside / "inner/secret.txt", "s");
  test::write_text(outside / ".kestruneignore", "theirs/\n");
  fs::create_symlink(outside / "inner", sync / "link");
  App app({sync.string()});
  const std::string s = sync.string();

  struct Case {
    std::string command, key, value;
    std::string want;  // the answer; "" for the outside refusal
  };
  const Case cases[] = {
      {"save_rules", "folder", s + "/link/..", "error: not a synced folder"},
      {"save_rules", "folder", s + "/link/../", "error: not a synced folder"},
      {"save_rules", "folder", s + "/missing/../link/..", "error: not a synced folder"},
      {"save_rules", "folder", s + "/missing/..", "ok: null"},
      {"open_path", "path", s + "/missing/../link/secret.txt", ""},
      {"open_path", "path", s + "/link/../inner/secret.txt", ""},
      {"open_path", "path", s + "/link/..", ""},
      {"reveal_path", "path", s + "/missing/../link/secret.txt", ""},
      {"reveal_path", "path", s + "/a/b/../../link/secret.txt", ""},
      {"open_path", "path", s + "/missing/../notes.txt", "ok: null"},
      {"reveal_path", "path", s + "/link/../../sync/notes.txt", ""},
  };
  for (const Case& c : cases) {
    std::string payload = c.command == "save_rules" ? args({{c.key, c.value}, {"text", "mine/"}}) : args({{c.key, c.value}});
    std::string want = c.want.empty() ? "error: " + std::string(kOutside) : c.want;
    EXPECT_EQ(testing::shown(app(c.command, payload)), want) << c.command << " " << c.value;
  }
  // Blank text deletes: through the link it would delete the outside rule file.
  EXPECT_EQ(testing::shown(app("save_rules", args({{"folder", s + "/link/.."}, {"text", " "}}))),
            "error: not a synced folder");
  EXPECT_EQ(test::read_text(outside / ".kestruneignore"), "theirs/\n");
  EXPECT_FALSE(fs::exists(outside / "inner/.kestruneignore"));
  EXPECT_EQ(test::read_text(sync / ".kestruneignore"), "mine/\n");
  EXPECT_EQ(app.desktop->calls, std::vector<std::string>{"open " + (sync / "notes.txt").string()});
}

TEST(OpenPath, OpensOnlyInsideSyncedFoldersAndNeverRunsAProgram) {
  test::TempDir dir, outside;
  test::write_text(dir / "doc.txt", "d");
  test::write_text(dir / "setup.exe", "MZ");
  test::write_text(dir / "run.Desktop", "[Desktop Entry]");
  test::write_text(dir / "script", "#!/bin/sh\n");
  fs::permissions(dir / "script", fs::perms::owner_exec, fs::perm_options::add);
  test::write_text(outside / "x.txt", "x");
  App app({dir.str()});
  auto open = [&](const fs::path& p) { return app("open_path", args({{"path", p.string()}})); };

  EXPECT_EQ(open(dir / "doc.txt"), ok("null"));
  EXPECT_EQ(open(dir.path()), ok("null"));
  EXPECT_EQ(open(dir / "setup.exe"), ok("null"));
  EXPECT_EQ(open(dir / "run.Desktop"), ok("null"));
  EXPECT_EQ(open(dir / "script"), ok("null"));
  EXPECT_EQ(open(outside / "x.txt"), err(std::string(kOutside)));
  EXPECT_EQ(app("reveal_path", args({{"path", (dir / "doc.txt").string()}})), ok("null"));
  EXPECT_EQ(app("reveal_path", args({{"path", (outside / "x.txt").string()}})), err(std::string(kOutside)));
  EXPECT_EQ(app.desktop->calls, (std::vector<std::string>{
                                    "open " + (dir / "doc.txt").string(),
                                    "open " + dir.str(),
                                    "reveal " + (dir / "setup.exe").string(),
                                    "reveal " + (dir / "run.Desktop").string(),
                                    "reveal " + (dir / "script").string(),
                                    "reveal " + (dir / "doc.txt").string(),
                                }));
  app.desktop->fail = "no handler";
  EXPECT_EQ(open(dir / "doc.txt"), err("no handler"));
}

TEST(AppInfo, FollowsTheHomeAndCountsCrashReports) {
  App app;
  const std::string home = app.home.home_str();
  EXPECT_EQ(app("app_info", "{}"),
            ok(R"({"version":"0.1.1","dataDir":")" + home + R"(","logsDir":")" + home + R"(/logs","crashes":0})"));
  test::write_text(app.home.logs() / "crash 2026-01-05 134501Z.txt", "x");
  test::write_text(app.home.logs() / "crash 2026-01-06 134501Z.txt", "x");
  test::write_text(app.home.logs() / "kestrune.log", "x");
  EXPECT_EQ(app("app_info", "{}"),
            ok(R"({"version":"0.1.1","dataDir":")" + home + R"(","logsDir":")" + home + R"(/logs","crashes":2})"));
}

TEST(OpenLogs, MakesThePrivateLogsFolderAndOpensIt) {
  App app;
  EXPECT_EQ(app("open_logs", "{}"), ok("null"));
  EXPECT_TRUE(fs::is_directory(app.home.logs()));
  EXPECT_EQ(fs::status(app.home.logs()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(app.desktop->calls, std::vector<std::string>{"open " + app.home.logs().string()});
}

TEST(OpenSite, OpensOnlyItsTwoPages) {
  App app;
  EXPECT_EQ(app("open_site", R"({"page":"license.html"})"), ok("null"));
  EXPECT_EQ(app("open_site", R"({"page":"contact.html"})"), ok("null"));
  for (std::string page : {"LICENSE.html", "license.htm", "/license.html", "", "license.html?x=1",
                           "../contact.html", "https://evil.example/"})
    EXPECT_EQ(app("open_site", args({{"page", page}})), err(page + " isn't a Kestrune page")) << page;
  ASSERT_EQ(app.desktop->calls.size(), 2u);
  EXPECT_EQ(app.desktop->calls[0].rfind("uri https://", 0), 0u);
  EXPECT_TRUE(app.desktop->calls[0].ends_with("/license.html"));
  EXPECT_TRUE(app.desktop->calls[1].ends_with("/contact.html"));
}

}  // namespace
}  // namespace kr::commands
