// The setup file, and handing folders to another computer through the
// dispatcher.
#include "app/commands/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "account/connection.h"
#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/test_home.h"
#include "scan/own_data.h"
#include "support/env_guard.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::shown;

// Quotes and escapes a string through the program's own writer, so that paths holding spaces,
// backslashes or control characters can be spliced into hand-written JSON arguments and expected
// answers.
std::string json_text(const std::string& s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// Opens in binary so that the bytes come back exactly as stored, carriage returns included. A file
// that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One computer with its data, its name and its home folder redirected through the environment.
// Members are destroyed in reverse order, so app goes before the guards and the temporary home it
// works in.
class Handoff : public ::testing::Test {
 protected:
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  test::EnvGuard computer{"COMPUTERNAME"};
  test::EnvGuard user_home{"HOME"};
  AppState app{{}, 2};
  const std::string pass = "family passphrase";

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
    ::setenv("COMPUTERNAME", "laptop", 1);
    ::setenv("HOME", dir("profile").c_str(), 1);
    // Cheap key derivation keeps the tests quick. It has to be set before tied() makes a vault,
    // because the vault is created with these account settings.
    app.account.cost = store::crypto::KdfCost{64, 1, 1};
  }
  // Creates the folder with any missing parents and returns its path. Calling it again for an
  // existing folder is harmless, so the tests also use it just to name a path.
  std::string dir(const std::string& name) {
    fs::create_directories(home.dir() / name);
    return (home.dir() / name).string();
  }
  Answer run(std::string_view command, const std::string& args) { return call(app, command, args); }
  // A folder tied to a vault of its own and configured, paused (no runner).
  std::string tied(const std::string& name) {
    // The checks in this helper are EXPECT and not ASSERT, because an ASSERT can stand only in a
    // function that returns void.
    std::string folder = dir(name);
    account::VaultTarget target{dir("vaults/" + name), std::nullopt};
    EXPECT_TRUE(account::create_vault(target, pass, app.account));
    EXPECT_TRUE(account::connect(folder, target, account::Credential::passphrase(pass), "laptop", app.account));
    app.config.lock()->folders.push_back({folder, true});
    return folder;
  }
  // Builds the arguments of setup_join from pairs of row index and path. {{1, "/b"}} gives
  // {"folders":[{"index":1,"path":"/b"}],"deviceName":""}, and no pairs give an empty list.
  std::string join_args(const std::vector<std::pair<int, std::string>>& chosen, const std::string& device = "") {
    std::string list;
    for (const auto& [index, path] : chosen)
      list += (list.empty() ? "" : ",") + std::string(R"({"index":)") + std::to_string(index) + R"(,"path":)" + json_text(path) + "}";
    return R"({"folders":[)" + list + R"(],"deviceName":)" + json_text(device) + "}";
  }
};

TEST_F(Handoff, TheSetupFileHoldsTheTextBetweenItsLinesAndIsReadBackSafely) {
  const std::string text = "KESTRUNE-SETUP-1:00ff";
  const fs::path file = home.dir() / "Kestrune setup.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command writes to the same path.
  std::ofstream(file) << "an older, longer content that must go";
  EXPECT_EQ(run("save_setup_text", R"({"path":)" + json_text(file) + R"(,"text":)" + json_text(text) + "}"), Answer("null"));
  const std::string saved = read_all(file);
  EXPECT_EQ(saved, "Kestrune setup for another computer\r\n\r\n" + text +
                       "\r\n\r\nOn the new computer: open Kestrune, choose \"From another computer\", open this file,\r\n"
                       "and type the code that was shown with it. Without the code this text opens nothing.\r\n");
  // 39 bytes of heading with its blank line, 21 of text and 174 of closing lines make 234. The
  // count includes every carriage return, so a change of line ends or wording shows here too.
  EXPECT_EQ(saved.size(), 39 + text.size() + 174);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file existed before the save, with whatever mode the umask gave it, so the command has to
  // narrow an existing file and not merely create new ones privately. The mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shown(run("read_setup_file", R"({"path":)" + json_text(file) + "}")), "ok: " + json_text(text));

  const std::string refused = "error: that file isn't a Kestrune setup file";
  auto file_of = [&](const std::string& name, const std::string& content) {
    std::ofstream(home.dir() / name, std::ios::binary) << content;
    return (home.dir() / name).string();
  };
  // One byte less than 1 MiB, the largest content accepted here. The prefix put in is exactly 20
  // characters long, so the replacement keeps the size, and the "bigger" case adds one byte to
  // reach 1 MiB and is refused.
  std::string big(1048575, 'x');
  big.replace(0, 20, "KESTRUNE-SETUP-1:abc");
  // The text starts at the prefix wherever it stands, in exact letter case, and runs to a blank
  // line or the end of the file. A single line break therefore stays part of it, while a blank
  // line cuts off the rest.
  const std::pair<std::string, std::string> cases[] = {
      {file_of("alone", "junk KESTRUNE-SETUP-1:ab\ncd"), "ok: \"KESTRUNE-SETUP-1:ab\\ncd\""},
      {file_of("lf", "KESTRUNE-SETUP-1:ab\n\nrest"), "ok: \"KESTRUNE-SETUP-1:ab\""},
      {file_of("big", big), "ok: " + json_text(big)},
      {file_of("bigger", big + "x"), refused},
      {file_of("lower", "kestrune-setup-1:ab"), refused},
      {file_of("not utf8", "KESTRUNE-SETUP-1:ab\xff"), refused},
      {(home.dir() / "missing").string(), "error: No such file or directory (os error 2)"},
      {"/dev/zero", refused},
      {dir("a folder"), refused},
  };
  for (const auto& [path, want] : cases) {
    std::string got = shown(run("read_setup_file", R"({"path":)" + json_text(path) + "}"));
    // Both sides are cut to 200 bytes so that a failure of the 1 MiB case does not flood the log.
    // That is still enough to tell a returned text from a refusal.
    EXPECT_EQ(got.size() > 200 ? got.substr(0, 200) : got, want.size() > 200 ? want.substr(0, 200) : want) << path;
  }

  // A FIFO with no writer answers at once instead of waiting for one.
  const fs::path fifo = home.dir() / "fifo";
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and here
  // none ever does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(run("read_setup_file", R"({"path":)" + json_text(fifo) + "}")), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Two AppStates in one process play the two computers. They share the vault folders on disk, while
// the setup text and its code are carried over by hand as they would be by a person.
TEST_F(Handoff, AnotherComputerOpensTheSetupAndJoinsTheChosenFolders) {
  EXPECT_EQ(shown(run("setup_create", "{}")), "error: no folder here syncs with a vault yet");
  std::string code_folder = tied("Code");
  std::string notes = tied("Notes");
  Answer made = run("setup_create", "{}");
  ASSERT_TRUE(made) << made.error();
  auto v = json::parse(*made);
  ASSERT_TRUE(v);
  const std::string text = v->find("text")->text, code = v->find("code")->text;
  EXPECT_NE(read_all(home.logs() / "kestrune.log").find("made a setup text for another computer"), std::string::npos);

  // The other computer: its own home and data, an empty configuration.
  test::TestHome other_home;
  ::setenv("XDG_DATA_HOME", (other_home.dir() / "data").c_str(), 1);
  // The environment belongs to the whole process, so the data folder is switched before this state
  // is used. HOME and COMPUTERNAME stay as they were, which is why the proposals below lie in the
  // same profile folder and the default device name is again "laptop".
  AppState other{{}, 2};
  other.account.cost = app.account.cost;
  EXPECT_EQ(shown(call(other, "setup_join", join_args({}))), "error: open the setup text first");
  std::string wrong = code;
  // Picks a letter that differs from the one there, since a fixed replacement could happen to
  // equal it and leave the code right.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::string no_code = "error: that code doesn't open this setup text: check it, or make a new one on the other computer";
  EXPECT_EQ(shown(call(other, "setup_open", R"({"text":)" + json_text(text) + R"(,"code":)" + json_text(wrong) + "}")), no_code);

  // Words before the prefix are skipped, so a whole pasted message opens as well as the bare text.
  Answer opened = call(other, "setup_open", R"({"text":)" + json_text("Hello!\n" + text) + R"(,"code":)" + json_text(code) + "}");
  ASSERT_TRUE(opened) << opened.error();
  // Both folders lie outside the home folder: their names inside it are proposed.
  const std::string profile = dir("profile");
  // Rows come in the order of the first computer's configuration. Their positions, 0 for Code and
  // 1 for Notes, are the indexes that setup_join takes below.
  EXPECT_EQ(*opened, R"({"from":"laptop","folders":[{"name":"Code","vault":)" + json_text(dir("vaults/Code")) +
                         R"(,"there":)" + json_text(code_folder) + R"(,"here":)" + json_text(profile + "/Code") +
                         R"(,"syncing":false},{"name":"Notes","vault":)" + json_text(dir("vaults/Notes")) + R"(,"there":)" +
                         json_text(notes) + R"(,"here":)" + json_text(profile + "/Notes") + R"(,"syncing":false}]})");
  // A failed open keeps the setup opened before.
  EXPECT_EQ(shown(call(other, "setup_open", R"({"text":)" + json_text(text) + R"(,"code":"")" + "}")), no_code);

  const std::string b_notes = (other_home.dir() / "b/Notes").string();
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{5, b_notes}}))), "error: no such folder in the setup");
  // Paths are trimmed first, so two spaces become an empty path and fail as one.
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{1, "  "}}))), "error: cannot make an empty path absolute");
  // Choices are joined in order and earlier ones are not undone: Notes is joined, then the folder
  // inside it is refused, and the error reports both. The device name is a single space, which
  // counts as none given.
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{1, " " + b_notes + " "}, {0, b_notes + "/inner"}}, " "))),
            "error: " + b_notes + " started syncing, then: " + b_notes + "/inner is already syncing, or inside a folder that is");
  ASSERT_EQ(other.config.copy().folders.size(), 1u);
  EXPECT_EQ(other.config.copy().folders[0].path, b_notes);
  EXPECT_NE(read_all(other_home.logs() / "kestrune.log").find("[" + b_notes + "] joined from a setup text"), std::string::npos);
  auto conn = account::load(b_notes);
  ASSERT_TRUE(conn && *conn);
  EXPECT_EQ((*conn)->device_name, "laptop");  // the default name of this computer

  // Still open: joining Notes again is skipped, and its vault is refused for another folder.
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{1, dir("elsewhere")}}))),
            "error: " + b_notes + " already syncs with the vault of Notes, and a vault holds one folder");
  // The answer lists what this call newly joined, so a folder already tied to that vault adds
  // nothing. Success also closes the opened setup, which the next call shows by failing.
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{1, b_notes}}))), "ok: []");
  EXPECT_EQ(shown(call(other, "setup_join", join_args({}))), "error: open the setup text first");
  ASSERT_TRUE(call(other, "setup_open", R"({"text":)" + json_text(text) + R"(,"code":)" + json_text(code) + "}"));
  Answer again = call(other, "setup_open", R"({"text":)" + json_text(text) + R"(,"code":)" + json_text(code) + "}");
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"("name":"Notes")"), std::string::npos);
  // The match includes the end of the answer, so it can only be the last row, Notes, that is
  // marked as syncing.
  EXPECT_NE(again->find(R"("syncing":true}]})"), std::string::npos) << *again;
  EXPECT_EQ(shown(call(other, "setup_join", join_args({{0, (other_home.dir() / "b").string()}}))),
            "error: " + (other_home.dir() / "b").string() + " contains a folder that already syncs");
  // With a setup open, choosing no folders is a valid join, unlike the same call without one
  // above.
  EXPECT_EQ(shown(call(other, "setup_join", join_args({}))), "ok: []");
}

// A setup text proposes only ordinary places: the other computer's path
// when it lies plainly inside this home folder, else a plain name inside it.
TEST_F(Handoff, AProposedPathIsAnOrdinaryPlaceInsideTheHomeFolder) {
  const std::string profile = dir("profile");
  const std::string outside = dir("outside");
  dir("profile/Projects");
  dir("profile/.config");
  dir("profile/Stuff/Kestrune");
  dir("outside/sub");
  fs::create_directory_symlink(outside, profile + "/link");
  // Registers the program's own folders for this test and clears the list in the destructor, so
  // that a failed ASSERT, which returns early, does not leave them set for later tests.
  struct Own {
    explicit Own(std::vector<std::string> f) { scan::set_own_folders(std::move(f)); }
    ~Own() { scan::set_own_folders({}); }
  } own({dir("profile/Kestrune data"), profile + "/Stuff/Kestrune"});
  struct Case {
    std::string name, there, here;  // here below the profile folder
  };
  // Order matters, because a name given to an earlier row is taken. ".ssh" becomes "ssh", so the
  // later "ssh" gets "ssh 2", and the unusable names count up from "Synced folder" to "Synced
  // folder 8". The second "Code" needs no number, since the first went to Projects/Code.
  const Case cases[] = {
      // Plain places inside home, their parents here: proposed as they are.
      {"Code", profile + "/Projects/Code", "/Projects/Code"},
      {"Notes", profile + "/Notes", "/Notes"},
      // Hidden, or outside home: a plain name inside home.
      {".ssh", profile + "/.ssh", "/ssh"},
      {".config", "/elsewhere/.config", "/config"},
      {"autostart", profile + "/.config/autostart", "/autostart"},
      {"x", profile + "/.config/../Notes2", "/x"},
      {"elsewhere", outside + "/elsewhere", "/elsewhere"},
      {"far", profile + "/link/sub/far", "/far"},  // a link on the way leads out of home
      {"home", profile, "/home"},
      {"...", "/no such parent here/...", "/Synced folder"},
      // In or above the program's own folders, or named like one.
      {"y", profile + "/Kestrune data/y", "/y"},
      {"Kestrune data", profile + "/Kestrune data", "/Kestrune data 2"},
      {"Stuff", profile + "/Stuff", "/Stuff 2"},
      // Names from another computer's text that would point elsewhere, each
      // proposed once.
      {"Code", "/no such parent here/Code", "/Code"},
      {"ssh", "/no such parent here/ssh", "/ssh 2"},
      {"my notes (2)", "/no such parent here/my notes (2)", "/my notes (2)"},
      {"/etc", "/etc", "/Synced folder 2"},
      {"..", "/no such parent here/..", "/Synced folder 3"},
      {"../../.ssh", "/no such parent here/../../.ssh", "/Synced folder 4"},
      {"C:\\Users\\me", "C:\\Users\\me", "/Synced folder 5"},
      {"..\\up", "/no such parent here/..\\up", "/Synced folder 6"},
      {std::string("a\0b", 3), std::string("/no such parent here/a\0b", 24), "/Synced folder 7"},
      {"", "", "/Synced folder 8"},
  };
  setup::Bundle bundle;
  for (const Case& c : cases) {
    setup::FolderSetup f;
    f.name = c.name;
    f.path = c.there;
    bundle.folders.push_back(std::move(f));
  }
  auto rows = describe_folders(bundle, config::Config{});
  // Has to stop the test on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].here, profile + cases[i].here) << cases[i].name << " at " << cases[i].there;
    // The name is handed on unchanged even when it is unusable as a folder name; just the proposed
    // path is made from a cleaned form.
    EXPECT_EQ(rows[i].name, cases[i].name);
  }

  // Joining into an own folder is refused, whatever path the person types.
  *app.opened_setup.lock() = bundle;
  // Covers an own folder itself, a path below it, and a path below an own folder that is nested in
  // an ordinary one.
  for (const std::string& path : {profile + "/Kestrune data", profile + "/Kestrune data/y", profile + "/Stuff/Kestrune/z"})
    EXPECT_EQ(shown(run("setup_join", join_args({{0, path}}))),
              "error: " + path + ": that folder is inside Kestrune's own data");
  // A refused join leaves the setup open, so the person can choose another path without entering
  // the code again.
  EXPECT_TRUE(app.opened_setup.lock()->has_value());
}

}  // namespace
}  // namespace kr::commands
