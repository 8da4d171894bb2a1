#include "platform/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An "old program" (a child of the test) hands over to an installer that
// leaves a marker, then lives on for `lives` before it ends.
void hand_over(const std::string& installer, std::chrono::seconds wait, std::chrono::milliseconds lives) {
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || start_after_exit(fd, "installer", {}, wait)) ::_exit(2);
    std::this_thread::sleep_for(lives);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool appears(const std::string& path) {
  for (int i = 0; i < 400 && !fs::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(path);
}

TEST(StartAfterExit, RunsOnceTheOldProgramEndedAndNeverBesideIt) {
  test::TempDir dir;
  const std::string marker = (dir / "ran").string(), installer = (dir / "installer").string();
  {
    std::ofstream(installer) << "#!/bin/sh\ntouch '" << marker << "'\n";
  }
  fs::permissions(installer, fs::perms::owner_all);

  // Still running two seconds after the wait: the installer never starts,
  // also not once the old program has ended.
  hand_over(installer, 1s, 3000ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker));

  hand_over(installer, 30s, 0ms);  // ends at once: the installer runs
  EXPECT_TRUE(appears(marker));
}

}  // namespace
}  // namespace kr::platform
