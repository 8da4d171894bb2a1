/*
 * Runs real child processes through run_process and checks their output, exit status, folder,
 * input and time limit. Two helpers build the ProcessSpec, one from an argument vector and one
 * that wraps a script in sh -c, and the tests then set further fields before the call. The tests
 * rely on ordinary commands such as cat and sleep being on PATH, and the time limit test also
 * reads /proc.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec cmd(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}
ProcessSpec sh(std::string script) { return cmd({"sh", "-c", std::move(script)}); }

TEST(Process, CapturesOutputExitCodeEnvironmentAndDirectory) {
  test::TempDir dir;
  ProcessSpec spec = sh("printf 'out:%s' \"$KR_X\"; pwd >&2; exit 3");
  // The same variable twice shows that the order counts: the later pair replaces the earlier one,
  // so the child prints "second".
  spec.env = {{"KR_X", "first"}, {"KR_X", "second"}};
  spec.cwd = dir.str();
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out:second");
  EXPECT_EQ(r->err, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(r->timed_out);

  // Arguments are never seen by a shell.
  auto echo = run_process(cmd({"printf", "%s|", "a b", "$(x)", "--"}));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->out, "a b|$(x)|--|");

  auto missing = run_process(cmd({"kestrune-no-such-program"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, FeedsLargeInputWhileDrainingLargeOutput) {
  // 3 MiB is far more than a pipe holds by default, so cat blocks on its output unless that is
  // drained while the input is still being written.
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 61) input[i] = '\n';
  ProcessSpec spec = cmd({"cat"});
  spec.input = input;
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, input);

  // A child that never reads its input still finishes.
  ProcessSpec deaf = sh("echo done");
  deaf.input = input;
  auto d = run_process(deaf);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->out, "done\n");

  // Without input the child reads the null device.
  auto empty = run_process(cmd({"cat"}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

TEST(Process, TimeLimitKillsTheWholeProcessGroup) {
  test::TempDir dir;
  std::string pidfile = (dir / "grandchild").string();
  // The sleep runs in the background and the shell waits for it, so at the limit both are alive;
  // killing the shell alone would leave the sleep running.
  ProcessSpec spec = sh("sleep 600 & echo $! > " + pidfile + "; wait");
  spec.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // far below the child's 600 s
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with the group (it may linger as a zombie of init briefly).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The third field of stat is the process state. A failed read means the process has no entry
    // left in /proc.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, NoControllingTerminalToPromptOn) {
  auto r = run_process(sh("if (: < /dev/tty) 2>/dev/null; then echo has-tty; else echo no-tty; fi"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "no-tty\n");
}

}  // namespace
}  // namespace kr::platform
