// Two computers end to end: two real programs on one display, syncing
// through the local S3 server (tests/servers/s3.sh) on the test display
// (tests/servers/display.sh), each driven only through its window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <gtest/gtest.h>

#include "e2e/two_computers.h"
#include "support/temp_dir.h"

namespace {

using namespace kr::e2e;

// A step that fails says what the window showed.
#define STEP(step)                                          \
  do {                                                      \
    if (auto done = (step); !done) GTEST_FAIL() << done.message(); \
  } while (0)

// Two programs at once, each its own single instance, each quitting cleanly.
TEST(E2e, TwoProgramsStartSideBySideAndQuittingLeavesNoProcess) {
  if (needs_display()) GTEST_FAIL() << "no display: run the e2e tests under tests/servers/display.sh";
  kr::test::TempDir dir;
  Computer a("A", dir.path()), b("B", dir.path());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.program_pid() && b.program_pid());
  EXPECT_NE(*a.program_pid(), *b.program_pid());
  EXPECT_TRUE(a.quit());
  EXPECT_TRUE(b.quit());
}

// Every command of the table has its body: none answers that it is missing,
// whatever it answers to arguments that name nothing real.
TEST(E2e, NoCommandAnswersThatItsBodyIsMissing) {
  if (needs_display()) GTEST_FAIL() << "no display: run the e2e tests under tests/servers/display.sh";
  kr::test::TempDir dir;
  Computer a("A", dir.path());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(wired(a)) << "the window does not reach the command dispatcher";
  const fs::path nowhere = dir.path() / "nowhere";
  // Every key any command reads; the commands pass over keys they do not read.
  const std::string args = R"({"folder":)" + js(nowhere.string()) + R"(,"path":)" + js((nowhere / "x").string()) +
                           R"(,"from":)" + js(nowhere.string()) + R"(,"target":)" + js((nowhere / "t").string()) +
                           R"(,"text":"","name":"n","location":null,"passphrase":"","recoveryKey":null,)"
                           R"("deviceName":"d","prefix":"","id":"0","replace":false,"keepDays":30,"copy":"c",)"
                           R"("page":"none","on":false,"paused":false,"measure":false,"limit":5,"code":"",)"
                           R"("folders":[],"storage":{"kind":"folder","path":)" + js((nowhere / "vault").string()) + "}}";
  // All but open_logs, which opens the real logs folder on the desktop.
  const std::vector<std::string> names = {
      "overview", "activity", "computer_name", "app_info", "save_diagnostics", "recovery_key", "save_recovery_key",
      "change_passphrase", "rules", "builtin_rules", "save_rules", "vault_beside", "vaults_beside",
      "add_folder_beside", "autostart", "set_autostart", "update_status", "update_check", "update_install",
      "set_auto_update", "setup_create", "save_setup_text", "read_setup_file", "setup_open", "setup_join",
      "copy_start", "copy_progress", "copy_stop", "copy_reveal", "vault_exists", "create_vault", "add_folder",
      "set_paused", "remove_folder", "rename_device", "scan_folder", "explain_path", "repos", "history_list",
      "file_versions", "restore_version", "vault_settings", "set_vault_settings", "list_conflicts",
      "resolve_conflict", "open_path", "open_site", "reveal_path", "window_shown"};
  std::vector<std::string> missing;
  for (const auto& name : names) {
    // A body that takes long (a download that never comes) is there all the same.
    const std::string answer = a.run(
        "return await Promise.race([window.__KESTRUNE_HOST__.invoke(" + js(name) + ", " + args +
        ").then(() => 'answered', (e) => String(e)), new Promise((r) => setTimeout(() => r('pending'), 20000))]);");
    if (answer.find(kMissingBody) != std::string::npos) missing.push_back(name + ": " + answer);
  }
  EXPECT_TRUE(a.quit());
  EXPECT_TRUE(missing.empty()) << missing.size() << " commands answer that their body is missing: "
                               << ::testing::PrintToString(missing);
}

// The whole story of two computers, each step through a window.
TEST(E2e, TwoComputersSyncThroughTheirWindows) {
  if (needs_display()) GTEST_FAIL() << "no display: run the e2e tests under tests/servers/display.sh";
  if (needs_s3()) GTEST_FAIL() << "no S3 server: run the e2e tests under tests/servers/s3.sh";
  kr::test::TempDir dir;
  Computer a("A", dir.path()), b("B", dir.path());
  const auto logs = [&] { return a.log_tail() + b.log_tail(); };
  // How long each part took, for whoever watches the suite's budget.
  const auto started = std::chrono::steady_clock::now();
  const auto lap = [&](const char* part) {
    std::fprintf(stderr, "[e2e] %s after %.0f s\n", part,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  STEP(a.start());
  STEP(b.start());
  if (auto why = blocked(a)) GTEST_FAIL() << *why;
  Pair pair;
  STEP(set_up(a, b, dir.path(), pair));
  lap("set up and joined");

  // Files made on A reach B's disk and B's Activity tab. They are made
  // together, as a new file waits a while before it is uploaded.
  ASSERT_TRUE(eventually([&] { return has(b.file("README.md"), "# project\n"); }, 180s)) << listing(files_of(b.folder())) << logs();
  const std::string base("\x89PNG\r\n\x1a\n\0\0base", 16);
  write_file(a.file("src/hello.txt"), "hello from Alpha\n");
  write_file(a.file("logo.png"), base);
  write_file(a.file("notes.txt"), "first draft\n");
  ASSERT_TRUE(eventually([&] {
    return has(b.file("src/hello.txt"), "hello from Alpha\n") && has(b.file("logo.png"), base) &&
           has(b.file("notes.txt"), "first draft\n");
  }, 180s)) << listing(files_of(b.folder())) << logs();
  STEP(b.see("hello.txt", 120s));

  // An edit on B comes back to A.
  write_file(b.file("src/hello.txt"), "hello from Alpha\nand from Beta\n");
  ASSERT_TRUE(eventually([&] { return has(a.file("src/hello.txt"), "hello from Alpha\nand from Beta\n"); }, 180s))
      << read_file(a.file("src/hello.txt")) << logs();
  lap("files went both ways");

  // A binary file edited on both at once becomes a conflict, resolved on B:
  // B keeps the version under the file's name and the other goes to B's Trash.
  const std::string from_a = base + std::string("\0\x01 alpha edit", 13), from_b = base + std::string("\0\x02 beta edit", 12);
  write_file(a.file("logo.png"), from_a);
  write_file(b.file("logo.png"), from_b);
  STEP(b.click("Conflicts"));
  STEP(b.until("return !!kr.row('logo.png');", "no conflict row for logo.png", 240s));
  lap("the conflict row shown");
  // The copy on B holds the version that lost the path there.
  const std::string current = read_file(b.file("logo.png"));
  ASSERT_TRUE(current == from_a || current == from_b) << logs();
  const std::string other = current == from_a ? from_b : from_a;
  STEP(b.until("const r = kr.row('logo.png'); const k = r && [...r.querySelectorAll('button')]"
               ".find((x) => x.textContent.trim() === 'Current' && !x.disabled); if (!k) return false; k.click(); return true;",
               "no \"Current\" to keep", 30s));
  STEP(b.until("return !kr.row('logo.png');", "the conflict row stays", 120s));
  // The choice syncs: the copy is gone on both computers, A's own identical
  // copy included, and the other version lies in B's Trash.
  ASSERT_TRUE(eventually([&] {
    const auto fa = files_of(a.folder()), fb = files_of(b.folder());
    return fa == fb && fa.size() == 4 && fa.contains("logo.png") && fa.at("logo.png") == current;
  }, 240s)) << "A:\n" << listing(files_of(a.folder())) << "B:\n" << listing(files_of(b.folder())) << logs();
  const auto trashed = files_of(b.trash());
  ASSERT_EQ(trashed.size(), 1u) << listing(trashed);
  EXPECT_TRUE(trashed.begin()->second == other) << trashed.begin()->first;
  EXPECT_TRUE(trashed.begin()->first.starts_with("logo (conflict ")) << trashed.begin()->first;
  lap("the conflict resolved");

  // A version restored from A's History tab.
  write_file(a.file("notes.txt"), "second draft\n");
  ASSERT_TRUE(eventually([&] { return has(b.file("notes.txt"), "second draft\n"); }, 180s)) << logs();
  STEP(a.click("History"));
  STEP(a.until("const r = kr.row('notes.txt'); if (!r) return false; r.click(); return true;",
               "no history row for notes.txt", 120s));
  STEP(a.click("Restore", 120s));
  ASSERT_TRUE(eventually([&] { return has(a.file("notes.txt"), "first draft\n"); }, 120s)) << read_file(a.file("notes.txt")) << logs();
  ASSERT_TRUE(eventually([&] { return has(b.file("notes.txt"), "first draft\n"); }, 180s)) << read_file(b.file("notes.txt")) << logs();
  lap("a version restored");
  // The dropped copy has not come back meanwhile.
  for (const auto* c : {&a, &b})
    for (const auto& [name, bytes] : files_of(c->folder())) EXPECT_FALSE(name.starts_with("logo (conflict ")) << name;

  // Quitting both leaves no process behind.
  EXPECT_TRUE(a.quit());
  EXPECT_TRUE(b.quit());
  lap("both quit");
}

}  // namespace
