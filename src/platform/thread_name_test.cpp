/*
 * Checks that a thread reads back its full name while the system gets a short one, and that a
 * fatal error's hook can read the name of the failing thread. The names are set on fresh threads,
 * as each thread has its own and the test runner's should stay as it was.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "common/error.h"
#include "platform/fatal_signal.h"

namespace kr::platform {
namespace {

std::string system_name() {
  char buf[64] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadName, KeptWholeForTheThreadItselfAndCutForTheSystem) {
  struct Case {
    std::string name, system;
  };
  // The system keeps 15 bytes: "sync /home/you/" is exactly that. In the last case byte 15 is the
  // second half of a two-byte character, so the cut moves back to 14.
  const Case cases[] = {
      {"upload", "upload"},
      {"sync /home/you/Work", "sync /home/you/"},
      {"sync /home/abc\xC3\xA9t\xC3\xA9", "sync /home/abc"},  // not cut inside a character
  };
  for (const Case& c : cases) {
    std::thread([&] {
      EXPECT_EQ(thread_name(), "") << "a new thread has no name of its own";
      set_thread_name(c.name);
      EXPECT_EQ(thread_name(), c.name);
      EXPECT_EQ(system_name(), c.system);
      char buf[64];
      EXPECT_EQ(std::string(buf, signal_safe_thread_name(buf, sizeof buf)), c.name);
      // A capacity of 8 leaves 7 bytes for the name and one for the NUL.
      EXPECT_EQ(std::string(buf, copy_thread_name(buf, 8)), c.name.substr(0, 7));
    }).join();
  }
  std::thread([] {
    set_thread_name(std::string(kThreadNameMax + 10, 'x'));
    EXPECT_EQ(thread_name().size(), kThreadNameMax);
  }).join();
}

TEST(ThreadName, AFatalErrorHandsTheHookItsPlaceAndTheThreadsFullName) {
  struct Seen {
    std::string message, file, thread;
    uint32_t line = 0;
  } seen;
  // The hook captures local variables by reference, so the old one must be put back before the
  // test returns.
  auto old = set_fatal_hook([&](std::string_view message, const std::source_location& where) {
    seen = {std::string(message), where.file_name(), thread_name(), where.line()};
  });
  uint32_t line = 0;
  std::thread([&] {
    set_thread_name("sync /home/you/Work");
    try {
      // The fatal call must stay on the very next line, or the expected line number is wrong.
      line = __LINE__ + 1;
      fatal("a version without chunks");
    } catch (const FatalError&) {
    }
  }).join();
  set_fatal_hook(std::move(old));
  EXPECT_EQ(seen.message, "a version without chunks");
  EXPECT_TRUE(seen.file.ends_with("src/platform/thread_name_test.cpp")) << seen.file;
  EXPECT_EQ(seen.line, line);
  EXPECT_EQ(seen.thread, "sync /home/you/Work");
}

}  // namespace
}  // namespace kr::platform
