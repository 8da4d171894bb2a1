#include "app/home/crash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/home/test_home.h"
#include "common/error.h"
#include "platform/fatal_signal.h"
#include "platform/thread_name.h"

namespace kr::diag {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

void name_this_thread(const char* name) { platform::set_thread_name(name); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> report_files(const fs::path& logs) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.is_regular_file() && e.path().filename().string().starts_with("crash ")) out.push_back(e.path());
  return out;
}

// A report's fixed lines and a backtrace of at least one frame.
void expect_report(const fs::path& file, const std::string& thread, const std::string& at,
                   const std::string& message) {
  std::string text = read_text(file);
  std::smatch m;
  std::regex shape(
      "Kestrune 0\\.1\\.1 crashed\nwhen: (\\d{4}-\\d\\d-\\d\\d \\d{6}Z)\nthread: ([^\n]*)\nat: ([^\n]*)\n"
      "message: ([^\n]*)\n\n((?:[^\n]+\n)+)\n");
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(m[2], thread);
  EXPECT_EQ(m[3], at);
  EXPECT_EQ(m[4], message);
  EXPECT_TRUE(file.filename().string().starts_with("crash 2")) << file;
  EXPECT_TRUE(file.filename().string().ends_with("Z.txt")) << file;
}

TEST(CrashReport, WrittenOnTheFailingThreadAndLogged) {
  test::TestHome home;
  std::thread t([] {
    name_this_thread("sync /w");
    write_crash_report({"a version\nwithout chunks", "src/engine/lib/inbox.cpp", 212});
  });
  t.join();
  auto files = report_files(home.logs());
  ASSERT_EQ(files.size(), 1u);
  expect_report(files[0], "sync /w", "src/engine/lib/inbox.cpp:212", "a version\\nwithout chunks");
  EXPECT_EQ(crash_reports(), std::vector<std::string>{files[0].string()});
  std::string log = read_text(home.logs() / "kestrune.log");
  EXPECT_TRUE(log.ends_with(
      " crashed on thread sync /w at src/engine/lib/inbox.cpp:212: a version\\nwithout chunks\n"))
      << log;

  // Without a message, in the same second as the first: one file name, two
  // log lines.
  write_crash_report({"", {}, 0});
  files = report_files(home.logs());
  ASSERT_GE(files.size(), 1u);
  log = read_text(home.logs() / "kestrune.log");
  EXPECT_TRUE(log.ends_with(" at unknown: (no message)\n")) << log;
}

// The ten greatest names stay, whatever trims them; a folder is never removed.
TEST(CrashReport, OnlyTheTenNewestAreKept) {
  auto fixture = [](const fs::path& logs) {
    fs::create_directories(logs / "crash 1999 a folder");
    for (int i = 0; i < 10; ++i) write_text(logs / ("crash 2020-01-01 00000" + std::to_string(i) + "Z.txt"), "r");
    write_text(logs / "kestrune.log", "");
    write_text(logs / "Crash upper", "");
  };
  std::vector<std::string> kept_2020;
  for (int i = 1; i < 10; ++i) kept_2020.push_back("crash 2020-01-01 00000" + std::to_string(i) + "Z.txt");

  {
    test::TestHome home;
    fixture(home.logs());
    write_crash_report({"eleventh", {}, 0});
    auto names = names_in(home.logs());
    EXPECT_EQ(names.size(), 13u);  // 10 reports, the folder, the log, "Crash upper"
    EXPECT_TRUE(fs::is_directory(home.logs() / "crash 1999 a folder"));
    EXPECT_FALSE(fs::exists(home.logs() / "crash 2020-01-01 000000Z.txt"));
    for (const auto& n : kept_2020) EXPECT_TRUE(fs::exists(home.logs() / n)) << n;
    auto listed = crash_reports();
    ASSERT_EQ(listed.size(), 11u);
    EXPECT_TRUE(listed[0].find("/crash 20") != std::string::npos);  // the new one
    EXPECT_EQ(listed[1], (home.logs() / "crash 2020-01-01 000009Z.txt").string());
    EXPECT_EQ(listed.back(), (home.logs() / "crash 1999 a folder").string());
  }
  {
    test::TempDir dir;
    fixture(dir.path());
    write_text(dir / "crash 2026-01-01 000000Z.txt", "r");
    platform::signal_safe_trim(dir.str().c_str(), "crash ", 10);
    EXPECT_EQ(names_in(dir.path()).size(), 13u);
    EXPECT_TRUE(fs::is_directory(dir / "crash 1999 a folder"));
    EXPECT_FALSE(fs::exists(dir / "crash 2020-01-01 000000Z.txt"));
    for (const auto& n : kept_2020) EXPECT_TRUE(fs::exists(dir / n)) << n;
  }
  test::TestHome empty;
  EXPECT_TRUE(crash_reports().empty());
}

// Each child installs the handler, fails in its own way on a named thread and
// must leave exactly one readable report and one log line.
class CrashingChild : public ::testing::Test {
 protected:
  static bool died(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }

  template <class Body>
  static void on_named_thread(const char* name, Body body) {
    install_crash_handler();
    std::thread t([name, body] {
      name_this_thread(name);
      body();
    });
    t.join();
  }

  void expect_one(const std::string& thread, const std::string& message, const std::string& at = "unknown") {
    auto files = report_files(home_.logs());
    ASSERT_EQ(files.size(), 1u);
    expect_report(files[0], thread, at, message);
    std::string log = read_text(home_.logs() / "kestrune.log");
    EXPECT_TRUE(log.ends_with(" crashed on thread " + thread + " at " + at + ": " + message + "\n")) << log;
  }

  test::TestHome home_;
};

[[gnu::noinline]] void fault() {
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Where fatal() is raised below, as the report names it.
std::string raised_at(uint32_t line) { return std::string(__FILE__) + ":" + std::to_string(line); }
constexpr uint32_t kBrokenLine = __LINE__ + 1;
[[gnu::noinline]] void broken_invariant() { fatal("a broken invariant"); }
constexpr uint32_t kEngineLine = __LINE__ + 1;
[[gnu::noinline]] void engine_invariant() { fatal("engine invariant"); }

TEST_F(CrashingChild, FatalErrorOnANamedThread) {
  // Longer than the 15 bytes the system keeps of a thread's name.
  EXPECT_EXIT(on_named_thread("sync /home/you/Work", broken_invariant), died, "");
  expect_one("sync /home/you/Work", "a broken invariant", raised_at(kBrokenLine));
}

TEST_F(CrashingChild, CaughtFatalErrorLeavesAReportAndTheProgramRunning) {
  EXPECT_EXIT(
      {
        on_named_thread("runner", [] {
          try {
            engine_invariant();
          } catch (const FatalError&) {
          }
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  expect_one("runner", "engine invariant", raised_at(kEngineLine));
}

TEST_F(CrashingChild, ExceptionThrownOutOfAThread) {
  EXPECT_EXIT(on_named_thread("worker", [] { throw std::runtime_error("boom"); }), died, "");
  expect_one("worker", "uncaught exception: boom");
}

// The signal path escapes the name as the log writer does: a line feed in a
// folder's path never starts a forged line.
TEST_F(CrashingChild, SegmentationFault) {
  EXPECT_EXIT(on_named_thread("sync /w/a\n2026-01-01 000000Z forged", fault), died, "");
  expect_one("sync /w/a\\n2026-01-01 000000Z forged", "SIGSEGV (segmentation fault)");
}

TEST_F(CrashingChild, SignalSentByAnotherProcessOnTheMainThread) {
  EXPECT_EXIT(
      {
        install_crash_handler();
        ::kill(::getpid(), SIGBUS);
      },
      died, "");
  expect_one("main", "SIGBUS (bus error)");
}

}  // namespace
}  // namespace kr::diag
