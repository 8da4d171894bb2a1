/*
 * Runs the copy commands by name with JSON arguments and checks their answers, the files on disk
 * and the log. The fixture builds a real vault with four paths and ties one folder to it, then
 * start sends a request and wait_done polls until the job reports that it finished. The cases
 * separate refusals, which come back from copy_start itself and leave no progress, from failures
 * inside the job, where the start answers ok and the error arrives with the progress.
 */
#include "app/commands/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/connection.h"
#include "account/secrets.h"
#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/log.h"
#include "app/home/test_home.h"
#include "common/blake3.h"
#include "store/writer/writer.h"
#include "support/env_guard.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::shown;

// A file that cannot be opened reads as empty text, so for the empty "top.md" it is the stat in
// mtime that proves the copy exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Quotes and escapes a text, both for the requests and for the expected answers, so that paths
// compare equal in their JSON form.
std::string json_text(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// A synced folder tied to a folder vault that holds three files.
class CopyCommands : public ::testing::Test {
 protected:
  // The home is declared before the state and is therefore destroyed after it.
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  AppState app{{}, 2};
  std::string synced, vault;
  // The sizes add up to 5 + 70000 + 5 + 0 = 70010 bytes, the total the tests expect. "docs2" is
  // there to catch a prefix match that ignores where a path component ends.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"docs/a.txt", "alpha"}, {"docs/sub/b.txt", std::string(70000, 'b')}, {"docs2/c.txt", "gamma"}, {"top.md", ""}};

  // The order matters: the vault must exist before the folder is connected, and the writer needs
  // the vault and device id that the loaded connection holds. The ASSERT lines end the setup at
  // the first step that fails.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
    synced = dir("synced");
    vault = dir("vault");
    account::Seams seams;
    seams.cost = store::crypto::KdfCost{64, 1, 1};
    ASSERT_TRUE(account::create_vault({vault, {}}, "correct horse", seams));
    auto tied = account::connect(synced, {vault, {}}, account::Credential::passphrase("correct horse"), "box", seams);
    ASSERT_TRUE(tied) << tied.error().text();
    auto conn = account::load(synced);
    // Two checks in one: that loading worked, and that it found a connection.
    ASSERT_TRUE(conn && *conn);
    auto writer = store::Writer::create((*conn)->vault, (*conn)->device_id, {});
    ASSERT_TRUE(writer);
    int64_t n = 0;
    for (const auto& [path, text] : files) {
      store::Bytes bytes(text.begin(), text.end());
      store::CapturedFile c;
      c.path = path;
      c.size = bytes.size();
      // Each file gets its own time, 1000 ns after the one before: the first ends in 457789, the
      // second in 458789. The odd nanoseconds show up any rounding in the copy. The increment
      // happens here, so the version and at_ms below use the same number.
      c.modified_ns = 1700000000123456789 + ++n * 1000;
      c.hash = blake3::hash(bytes);
      c.vv = store::VersionVector({{(*conn)->device_id, uint64_t(n)}});
      c.at_ms = n;
      ASSERT_TRUE((*writer)->add_file(c, store::FileContent::buffer(bytes)));
    }
    ASSERT_TRUE((*writer)->commit());
    ASSERT_TRUE((*writer)->finish(120s));
    // The folder becomes a configured one only now; the connection alone does not put it in this
    // configuration.
    app.config.lock()->folders.push_back({synced, false});
  }
  std::string dir(const std::string& name) {
    fs::create_directories(home.dir() / name);
    return (home.dir() / name).string();
  }
  // An empty folder argument stands for the fixture's synced folder, so a request with a truly
  // empty folder cannot be made through this helper.
  Answer start(const std::string& prefix, const std::string& target, const std::string& folder = {}) {
    return call(app, "copy_start",
                R"({"folder":)" + json_text(folder.empty() ? synced : folder) + R"(,"prefix":)" + json_text(prefix) +
                    R"(,"target":)" + json_text(target) + "}");
  }
  // The finished progress as the page reads it.
  std::string wait_done() {
    // 12000 rounds of 10 ms give the job about two minutes. The wait reads the progress directly,
    // and only the final answer goes through the command, as the page would get it.
    for (int i = 0; i < 12000; ++i) {
      std::optional<CopyProgress> p = copy::progress(*app.copy);
      if (p && p->finished) return shown(call(app, "copy_progress", "{}"));
      std::this_thread::sleep_for(10ms);
    }
    // Returned as text so that the caller's comparison fails with a readable message instead of
    // hanging.
    return "never finished";
  }
  std::string log_text() { return read_all(fs::path(diag::logs_dir()) / "kestrune.log"); }
};

// Whole modification time in nanoseconds. A failed stat is recorded as a test failure and yields 0
// from the zeroed struct.
int64_t mtime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST_F(CopyCommands, CopiesTheWholeFolderOrOnePathWithBytesAndTimes) {
  EXPECT_EQ(shown(call(app, "copy_progress", "{}")), "ok: null");
  // Neither "out" nor "new" exists yet, so the copy has to make both levels.
  std::string out = (home.dir() / "out" / "new").string();
  ASSERT_EQ(shown(start("", out)), "ok: null");
  EXPECT_EQ(wait_done(), "ok: {\"target\":" + json_text(out) +
                             ",\"filesDone\":4,\"filesTotal\":4,\"bytesDone\":70010,\"bytesTotal\":70010,"
                             "\"listing\":false,\"finished\":true,\"stopped\":false,\"error\":null}");
  // Counts through the files in the order of SetUp, which gives each path the time it was stored
  // with.
  int64_t n = 0;
  for (const auto& [path, text] : files) {
    EXPECT_EQ(read_all(fs::path(out) / path), text) << path;
    EXPECT_EQ(mtime(fs::path(out) / path), 1700000000123456789 + ++n * 1000) << path;
  }
  EXPECT_NE(log_text().find("copied 4 files (70010 bytes) to " + out + "\n"), std::string::npos) << log_text();
  EXPECT_TRUE(fs::is_empty(synced)) << "the synced folder is not touched";

  // Backslashes and slashes around a prefix change nothing; "docs" is not "docs2".
  std::string part = dir("part");
  ASSERT_EQ(shown(start("\\docs\\/", part)), "ok: null");
  // The two files are "docs/a.txt" and "docs/sub/b.txt"; they keep their full path below the
  // target, the prefix included.
  EXPECT_NE(wait_done().find("\"filesDone\":2,\"filesTotal\":2"), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(part) / "docs/sub/b.txt"));
  EXPECT_FALSE(fs::exists(fs::path(part) / "docs2"));

  // A file's own path selects that file.
  std::string one = (home.dir() / "one").string();
  ASSERT_EQ(shown(start("docs2/c.txt", one)), "ok: null");
  EXPECT_NE(wait_done().find("\"filesDone\":1,\"filesTotal\":1"), std::string::npos);
  EXPECT_EQ(read_all(fs::path(one) / "docs2/c.txt"), "gamma");
}

TEST_F(CopyCommands, FailuresInsideTheJobFinishItWithTheirText) {
  struct Case {
    std::string prefix, folder, error;
  };
  // "Docs" differs from "docs" only in case and must match nothing. "nope/" shows that the message
  // names the prefix without its trailing slash.
  const std::vector<Case> cases = {
      {"Docs", "", "nothing in the vault under Docs"},
      {"nope/", "", "nothing in the vault under nope"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string out = (home.dir() / ("failed" + std::to_string(++i))).string();
    // The start still answers ok, because an unmatched prefix is found only once the job has
    // looked into the vault.
    ASSERT_EQ(shown(start(c.prefix, out, c.folder)), "ok: null");
    EXPECT_EQ(wait_done(), "ok: {\"target\":" + json_text(out) +
                               ",\"filesDone\":0,\"filesTotal\":0,\"bytesDone\":0,\"bytesTotal\":0,"
                               "\"listing\":false,\"finished\":true,\"stopped\":false,\"error\":" +
                               json_text(c.error) + "}");
    EXPECT_NE(log_text().find("copying " + copy::normalize_prefix(c.prefix) + " to " + out + ": " + c.error),
              std::string::npos);
  }
  // The vault itself opens on the job's thread: one gone since the folder was
  // tied is the job's error.
  fs::rename(vault, vault + "-gone");
  std::string out = (home.dir() / "unreachable").string();
  ASSERT_EQ(shown(start("", out)), "ok: null");
  std::string done = wait_done();
  EXPECT_NE(done.find("\"finished\":true,\"stopped\":false,\"error\":\"opening " + vault + " with the saved key"),
            std::string::npos)
      << done;
  fs::rename(vault + "-gone", vault);
}

// A configured folder that cannot be copied is refused by the start itself,
// from what this computer keeps of its tie: no job, no progress, no target.
TEST_F(CopyCommands, AFolderWithoutAUsableTieIsRefusedAtTheStart) {
  account::Seams seams;
  seams.cost = store::crypto::KdfCost{64, 1, 1};
  // A failed ASSERT in here leaves only the lambda, not the test that calls it.
  auto tie = [&](const std::string& folder) {
    auto tied = account::connect(folder, {vault, {}}, account::Credential::passphrase("correct horse"), "box", seams);
    ASSERT_TRUE(tied) << tied.error().text();
  };
  // Three states of a tie: never made, made and then removed, and made but with its secrets file
  // deleted. The first two must read the same to the user.
  std::string never = dir("never"), untied = dir("untied"), keyless = dir("keyless");
  tie(untied);
  ASSERT_TRUE(account::disconnect(untied));
  tie(keyless);
  const std::string secrets = account::secrets_path(keyless);
  fs::remove(secrets);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {never, "error: this folder isn't syncing with a vault"},
      {untied, "error: this folder isn't syncing with a vault"},
      {keyless, "error: no saved key at " + secrets + "; connect the folder first: No such file or directory (os error 2)"},
  };
  for (const auto& [folder, want] : cases) {
    // Without this entry the start would answer "not a synced folder" before it looked at the tie.
    app.config.lock()->folders.push_back({folder, false});
    const std::string out = (home.dir() / "out").string();
    EXPECT_EQ(shown(start("", out, folder)), want) << folder;
    EXPECT_EQ(shown(call(app, "copy_progress", "{}")), "ok: null") << folder;
    EXPECT_FALSE(fs::exists(out)) << folder;
  }
}

TEST_F(CopyCommands, RefusalsComeInOrderAndLeaveTheLastProgress) {
  std::string full = dir("full");
  std::ofstream(fs::path(full) / ".hidden") << "mine";
  std::ofstream(home.dir() / "a-file") << "mine";
  // A path through this link lies outside the synced folder by its text but inside it once
  // resolved, and must be refused like one written directly.
  fs::create_directory_symlink(synced, home.dir() / "link");
  const std::string outside = "error: choose a folder outside the synced folders: a copy inside one would be uploaded again";
  const std::string contains = "error: choose a folder that doesn't contain a synced folder";
  const std::string nonempty = "error: choose an empty folder (or a new one)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "error: cannot make an empty path absolute"},
      {synced, outside},
      {synced + "/new/", outside},
      {(home.dir() / "link" / "x").string(), outside},
      {home.dir().str(), contains},
      {home.dir().str() + "/./", contains},
      {"/", contains},
      {full, nonempty},
      {(home.dir() / "a-file").string(), nonempty},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(shown(start("", target)), want) << target;
  // The folder is looked at once the target passes.
  for (const std::string& folder : {home.dir().str(), synced + "x", synced + "/docs"})
    EXPECT_EQ(shown(start("", (home.dir() / "out").string(), folder)), "error: not a synced folder") << folder;
  // Both the target and the folder are wrong here, and the target's error is the one that must
  // come back.
  EXPECT_EQ(shown(start("", full, home.dir().str())), nonempty);
  EXPECT_EQ(shown(call(app, "copy_progress", "{}")), "ok: null");
  EXPECT_EQ(read_all(fs::path(full) / ".hidden"), "mine");

  // A job that has not finished refuses the next start, whatever its target.
  app.copy->progress = CopyProgress{.target = "/elsewhere", .listing = true, .error = std::nullopt};
  // "fresh" would pass the target checks, so the refusal can come only from the unfinished
  // progress set above.
  EXPECT_EQ(shown(start("", (home.dir() / "fresh").string())), "error: a copy is already downloading");
  EXPECT_EQ(copy::progress(*app.copy)->target, "/elsewhere");
  EXPECT_FALSE(fs::exists(home.dir() / "fresh"));
}

TEST_F(CopyCommands, AStopEndsTheJobAsStoppedAndTheNextStartClearsIt) {
  std::string out = (home.dir() / "stopped").string();
  ASSERT_EQ(shown(start("", out)), "ok: null");
  ASSERT_EQ(shown(call(app, "copy_stop", "{}")), "ok: null");
  std::string done = wait_done();
  // A total of 4 with none done means the files were counted before the stop took effect.
  EXPECT_NE(done.find("\"filesDone\":0,\"filesTotal\":4"), std::string::npos) << done;
  EXPECT_NE(done.find("\"stopped\":true,\"error\":null"), std::string::npos) << done;
  // The target has to exist here, since is_empty throws on a missing path: a stopped job leaves
  // its empty folder behind.
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_NE(log_text().find("copied 0 files (0 bytes) to " + out + ", stopped\n"), std::string::npos);

  std::string again = (home.dir() / "again").string();
  ASSERT_EQ(shown(start("", again)), "ok: null");
  // A stop request left over from the first job would end this one short of 4 files.
  EXPECT_NE(wait_done().find("\"filesDone\":4"), std::string::npos);
}

}  // namespace
}  // namespace kr::commands
