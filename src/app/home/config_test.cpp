#include "app/home/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/home/test_home.h"
#include "engine/lib/location.h"
#include "platform/data_protection.h"
#include "scan/scanner.h"

namespace kr::config {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

TEST(ConfigText, SavedFileHasItsExactPrettyForm) {
  struct Case {
    const char* name;
    Config config;
    const char* text;
  };
  const Case cases[] = {
      {"default", {}, "{\n  \"folders\": []\n}"},
      {"folders, no switches",
       {{{"/home/me/Code", false}, {"/home/me/Notes \"q\" \\", true}}, std::nullopt, std::nullopt},
       "{\n"
       "  \"folders\": [\n"
       "    {\n"
       "      \"path\": \"/home/me/Code\",\n"
       "      \"paused\": false\n"
       "    },\n"
       "    {\n"
       "      \"path\": \"/home/me/Notes \\\"q\\\" \\\\\",\n"
       "      \"paused\": true\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"both switches", {{}, false, true},
       "{\n  \"folders\": [],\n  \"start_at_login\": false,\n  \"auto_update\": true\n}"},
      {"one switch", {{}, std::nullopt, false}, "{\n  \"folders\": [],\n  \"auto_update\": false\n}"},
  };
  for (const Case& c : cases) {
    test::TestHome home;
    std::string path = config_path();
    ASSERT_TRUE(save(c.config, path)) << c.name;
    EXPECT_EQ(read_text(path), c.text) << c.name;
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name;
    EXPECT_EQ(load(path), c.config) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST(ConfigText, ReaderTable) {
  struct Case {
    const char* text;
    const char* want;  // what it reads as, written compact; nullptr: the file is invalid
    size_t set_aside = 0;
  };
  const Case cases[] = {
      {"{}", R"({"folders":[]})"},
      {"{\"auto_update\": null, \"start_at_login\": null, \"folders\": null}", R"({"folders":[]})"},
      // What a newer build added is kept, in the program and in each folder.
      {"{\"folders\": [{\"path\": \"/a\"}], \"extra\": {\"x\": [1, 2.50]}}",
       R"({"folders":[{"path":"/a","paused":false}],"extra":{"x":[1,2.50]}})"},
      {"{\"start_at_login\": true, \"folders\": [{\"paused\": true, \"path\": \"/b\", \"colour\": 1}]}",
       R"({"folders":[{"path":"/b","paused":true,"colour":1}],"start_at_login":true})"},
      {"[[[\"/a\", true], {\"path\": \"/b\"}], false]",
       R"({"folders":[{"path":"/a","paused":true},{"path":"/b","paused":false}],"start_at_login":false})"},
      {"[]", R"({"folders":[]})"},
      {"  {\"folders\": []}\n", R"({"folders":[]})"},
      // One part of another form is left out alone, kept as it was.
      {"{\"folders\": [{\"path\": \"/a\", \"paused\": {\"until_ms\": 5}}, {\"path\": \"/b\"}]}",
       R"({"folders":[{"path":"/b","paused":false},{"path":"/a","paused":{"until_ms":5}}]})", 1},
      {"{\"folders\": [{\"path\": \"/a\", \"path\": \"/b\"}]}", R"({"folders":[{"path":"/a","path":"/b"}]})", 1},
      {"{\"folders\": [{\"paused\": true}, {\"path\": 5}, {\"path\": \"/a\", \"paused\": null}]}",
       R"({"folders":[{"paused":true},{"path":5},{"path":"/a","paused":null}]})", 3},
      {"{\"folders\": {}}", R"({"folders":[]})", 1},
      {"{\"start_at_login\": 1, \"auto_update\": false}", R"({"folders":[],"auto_update":false,"start_at_login":1})", 1},
      {"[[[]]]", R"({"folders":[[]]})", 1},
      // Not JSON, or not a configuration at all.
      {"", nullptr},
      {"not json", nullptr},
      {"{\"folders\": [], \"folders\": []}", nullptr},
      {"[[], true, true, true]", nullptr},
      {"\"app\"", nullptr},
      {"{\"folders\": []} {}", nullptr},
      {"{\"folders\": [{\"path\": \"/a\"},]}", nullptr},
  };
  for (const Case& c : cases) {
    auto got = config::read_text(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(json::to_json(got->config), c.want) << c.text;
      EXPECT_EQ(got->set_aside.size(), c.set_aside) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Inputs that once were or could be trouble for the reader; each must give a
// value or an error, and any value must come back unchanged from its own text.
TEST(ConfigText, ReplayedInputsNeverCrashAndRoundTrip) {
  using namespace std::string_literals;
  std::vector<std::string> inputs = {
      "{\"folders\": [{\"path\": \"\\u0000\\ud800\"}]}",
      "{\"folders\": [{\"path\": \"\\ud83d\\ude00 caf\\u00e9\"}]}",
      "{\"folders\": [{\"path\": \"a\xff\"}]}",
      "\xef\xbb\xbf{}",
      "{\"folders\": [{\"path\": \"/a\", \"paused\": false}], \"auto_update\": 1e400}",
      "{\"start_at_login\": tru}",
      "{\"folders\": [[\"/a\", false, 3]]}",
      "{\"folders\": [[]]}",
      "{\"folders\": [[\"/a\"]], \"start_at_login\": false}",
      "{\"folders\": [{\"path\": \"/a\0b\"}]}"s,
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"folders\": [" + std::string(20000, ' ') + "]}",
  };
  for (const std::string& in : inputs) {
    auto got = parse(in);
    if (!got) continue;
    auto again = parse(to_text(*got));
    ASSERT_TRUE(again) << in.substr(0, 60);
    EXPECT_EQ(*again, *got) << in.substr(0, 60);
  }
}

TEST(ConfigFile, MissingFileGivesTheDefaultAndTheFirstSaveMakesTheHome) {
  test::TestHome home;
  std::string path = config_path();
  EXPECT_EQ(path, home.home_str() + "/app.json");
  EXPECT_EQ(load(path), Config{});
  EXPECT_FALSE(fs::exists(home.home()));
  ASSERT_TRUE(save(Config{{{"/x", false}}, {}, {}}, path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(home.home()).permissions(), fs::perms::owner_all);
}

TEST(ConfigFile, DamagedFileIsKeptAsideAndLogged) {
  test::TestHome home;
  std::string path = config_path();
  write_text(path, "{\"folders\": [{\"path\": \"/precious\"}], \"folders\": []}");
  EXPECT_EQ(load(path), Config{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_text(path + ".bad"), "{\"folders\": [{\"path\": \"/precious\"}], \"folders\": []}");
  std::string log = read_text(home.logs() / "kestrune.log");
  EXPECT_NE(log.find("kept it as " + path + ".bad"), std::string::npos) << log;
  EXPECT_NE(log.find("duplicate field `folders`"), std::string::npos) << log;

  // A later damaged file never replaces the first one kept.
  write_text(path, "{oops");
  EXPECT_EQ(load(path), Config{});
  EXPECT_EQ(read_text(path + ".bad.2"), "{oops");
  EXPECT_TRUE(fs::exists(path + ".bad"));

  // Nor does one that cannot be read.
  ASSERT_TRUE(save(Config{}, path));
  fs::permissions(path, fs::perms::none);
  if (::access(path.c_str(), R_OK) != 0) {  // root reads anything
    EXPECT_EQ(load(path), Config{});
    EXPECT_TRUE(fs::exists(path + ".bad.3"));
  }
}

// A folder entry of another form costs that entry alone: the other folders
// load and stay, a copy of the file keeps it, the log and the window name it;
// settings a newer build added survive the next change.
TEST(ConfigFile, OneFolderEntryOfAnotherFormCostsOnlyThatEntry) {
  test::TestHome home;
  std::string path = config_path();
  const std::string original =
      "{\"folders\": [{\"path\": \"/home/me/Code\", \"paused\": {\"until_ms\": 99}},"
      " {\"path\": \"/home/me/Notes\", \"bandwidth_kib\": 512}], \"update_channel\": \"beta\"}";
  write_text(path, original);
  Config c = load(path);
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].path, "/home/me/Notes");
  EXPECT_EQ(read_text(path + ".bad"), original);
  ASSERT_EQ(c.set_aside.size(), 1u);
  EXPECT_EQ(c.set_aside[0], "the folder entry 1 (/home/me/Code) of " + path +
                                " didn't read (invalid type: map, expected a boolean): kept in " + path + ".bad");
  std::string log = read_text(home.logs() / "kestrune.log");
  EXPECT_NE(log.find("couldn't read the folder entry 1 (/home/me/Code) of " + path), std::string::npos) << log;

  // The file no longer holds the entry, so the next start loads as it is.
  Config again = load(path);
  EXPECT_TRUE(again.set_aside.empty());
  EXPECT_EQ(again.folders, c.folders);
  EXPECT_FALSE(fs::exists(path + ".bad.2"));

  // A pause is one read-change-write: the newer settings stay.
  auto paused = update(path, again, [](Config& n) { n.folders[0].paused = true; });
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(read_text(path),
            "{\n  \"folders\": [\n    {\n      \"path\": \"/home/me/Notes\",\n      \"paused\": true,\n"
            "      \"bandwidth_kib\": 512\n    }\n  ],\n  \"update_channel\": \"beta\"\n}");
}

TEST(ConfigFile, SaveReplacesALeftoverTemporaryFileAndNeverFollowsALink) {
  test::TestHome home;
  std::string path = config_path();
  fs::create_directories(home.home());
  write_text(home.dir() / "victim", "keep me");
  fs::create_symlink(home.dir() / "victim", path + ".tmp");
  ASSERT_TRUE(save(Config{{{"/x", true}}, {}, {}}, path));
  EXPECT_EQ(read_text(home.dir() / "victim"), "keep me");
  EXPECT_EQ(load(path), (Config{{{"/x", true}}, {}, {}}));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ConfigFile, FailedSavesKeepTheOldFile) {
  test::TestHome home;
  std::string path = config_path();
  Config old{{{"/old", false}}, {}, {}};
  ASSERT_TRUE(save(old, path));

  auto refused = save(Config{{{"/bad\xff", false}}, {}, {}}, path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("isn't valid text"), std::string::npos);
  EXPECT_EQ(load(path), old);

  // The home is a file: the folder cannot be made.
  test::TempDir other;
  write_text(other / "file", "");
  auto no_home = save(old, (other / "file" / "app.json").string());
  ASSERT_FALSE(no_home);
  EXPECT_NE(no_home.error().text().find("(os error "), std::string::npos) << no_home.error().text();
}

TEST(ConfigFile, HomeFollowsKestruneHome) {
  test::EnvGuard var("KESTRUNE_HOME"), xdg("XDG_DATA_HOME");
  ::setenv("KESTRUNE_HOME", "", 1);
  EXPECT_EQ(config_path(), "app.json");
  EXPECT_EQ(home_path("tray"), "tray");
  ::setenv("KESTRUNE_HOME", "/srv/k/", 1);
  EXPECT_EQ(config_path(), "/srv/k/app.json");
  EXPECT_EQ(home_path("tray"), "/srv/k/tray");
  ::unsetenv("KESTRUNE_HOME");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(config_path(), "/data/Kestrune/app.json");
  EXPECT_EQ(home_path("tray"), "/data/Kestrune/tray");
}

TEST(ConfigPaths, NormalizeSameAndFind) {
  std::string cwd = fs::current_path().string();
  struct Norm {
    const char* in;
    std::string out;
  };
  const Norm norms[] = {
      {"/a/b/../c/./d/", "/a/c/d"},
      {"//a///b//", "/a/b"},
      {"/..", "/"},
      {"/", "/"},
      {"/a/Code", "/a/Code"},
      {"", ""},
      {"rel/x/..", cwd + "/rel"},
      {".", cwd},
      {"/a/\xff", "/a/\xef\xbf\xbd"},
  };
  for (const Norm& n : norms) EXPECT_EQ(normalize_path(n.in), n.out) << n.in;

  EXPECT_TRUE(same_path("/home/me/Work", "/home/me/Work/"));
  EXPECT_TRUE(same_path("/home/me/x/../Work", "//home/me/./Work"));
  EXPECT_FALSE(same_path("/a/Code", "/a/code"));

  Config c{{{"/a/Workshop", false}, {"/a/Work/", true}, {"/a/Work/inner", false}, {"/b/x/../Case", false}}, {}, {}};
  struct Find {
    const char* path;
    const char* found;  // nullptr: none
  };
  const Find finds[] = {
      {"/a/Work", "/a/Work/"},
      {"/a/Work/sub/file.txt", "/a/Work/"},
      {"/a/Work/inner/f", "/a/Work/"},  // list order
      {"/a/Workshop/f", "/a/Workshop"},
      {"/a/Worksh", nullptr},
      {"/a", nullptr},
      {"/b/Case/f", "/b/x/../Case"},
      {"/b/case/f", nullptr},
  };
  for (const Find& f : finds) {
    auto got = find_folder(c, f.path);
    if (f.found) {
      ASSERT_TRUE(got) << f.path;
      EXPECT_EQ(got->path, f.found) << f.path;
    } else {
      EXPECT_FALSE(got) << f.path << " found " << got->path;
    }
  }
  Config root{{{"/", false}}, {}, {}};
  EXPECT_TRUE(find_folder(root, "/anything/below"));
  EXPECT_TRUE(find_folder(root, "/"));
}

TEST(ConfigPaths, OneFolderHasOneStateDatabase) {
  test::EnvGuard xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // The state folder is named by the configured text; a folder is stored in
  // the configuration by its normalized path, so its spellings agree.
  EXPECT_EQ(engine::state_db_path("/a//./Code/"), engine::state_db_path("/a/Code"));
  EXPECT_NE(engine::state_db_path("/a/Code"), engine::state_db_path("/a/code"));
  for (const char* p : {"/a/b/../c/", "/", "rel/.", "//x//y"}) {
    std::string n = normalize_path(p);
    EXPECT_EQ(engine::normalized_folder_text(n), n) << p;
    EXPECT_EQ(engine::state_db_path(engine::normalized_folder_text(n)), engine::state_db_path(n)) << p;
  }
}

// With the home folder synced, a data folder that an earlier run made under
// other variables is still the program's own: its marker says so, and the
// scan skips it for that reason whatever this run's variables name.
TEST(OwnFolders, OneLeftByARunWithOtherVariablesIsSkippedInASyncedHome) {
  test::TestHome app_home;
  test::TempDir synced;
  test::EnvGuard home_var("HOME"), data("XDG_DATA_HOME"), cache("XDG_CACHE_HOME");
  ::setenv("HOME", synced.str().c_str(), 1);
  struct Case {
    const char* variable;
    std::function<void()> make;  // what a run under the old value leaves
    const char* own;             // the folder it leaves, below the old value
  };
  const Case cases[] = {
      {"XDG_DATA_HOME",
       [] {
         ASSERT_EQ(engine::make_state_folder(engine::state_db_path("/some/folder")), std::error_code());
         const std::string secret = "the folder's secrets";
         ASSERT_TRUE(platform::protect({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()},
                                       platform::Protect::Seal));
         write_text(fs::path(engine::state_db_path("/some/folder")).parent_path() / "secrets.bin", secret);
       },
       "Kestrune"},
      {"KESTRUNE_HOME", [] { ASSERT_TRUE(save(Config{{{"/x", false}}, {}, {}}, config_path())); }, ""},
      // Left by a version that made no marker: marked at the next start.
      {"XDG_CACHE_HOME",
       [] {
         write_text(fs::path(update_download_folder()) / "Kestrune_1.2.3_x64-setup.exe", "an installer");
         mark_own_folders();
       },
       "Kestrune update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const fs::path old_value = synced / (std::string("old ") + c.variable);
    ::setenv(c.variable, old_value.c_str(), 1);
    c.make();
    ::setenv(c.variable, (synced / (std::string("new ") + c.variable)).c_str(), 1);
    scan::set_own_folders(own_folders());

    const fs::path own = *c.own ? old_value / c.own : old_value;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> excluded;
    scan::walk(synced.str(), [&](const scan::WalkEvent& e) {
      if (e.kind == scan::WalkEvent::Kind::File) files.emplace_back(e.path);
      if (e.kind == scan::WalkEvent::Kind::Excluded) excluded.emplace_back(e.path, e.reason->text());
    });
    scan::set_own_folders({});
    for (const std::string& f : files) EXPECT_FALSE(f.starts_with(own.string())) << f << " would sync";
    EXPECT_NE(std::find(excluded.begin(), excluded.end(), std::pair(own.string(), std::string("Kestrune's own data"))),
              excluded.end())
        << own;
    // Neither is a folder inside it added, nor written into by a command.
    EXPECT_EQ(scan::own_folder_holding((own / "inside").string()), own.string());
  }
}

}  // namespace
}  // namespace kr::config
