// A folder on a drive that never answers: a FUSE file system whose server
// never replies, so every call on it waits until the test lets it go.
#include "app/commands/roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands/app_state.h"
#include "app/commands/folders.h"
#include "app/commands/status.h"
#include "app/commands/command_test_support.h"
#include "app/home/test_home.h"
#include "support/env_guard.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::shown;

// Mounted at `at` while it lives; nothing ever answers the kernel's requests.
struct SilentDrive {
  fs::path at;
  int fd = -1;
  bool ok = false;
  explicit SilentDrive(fs::path p) : at(std::move(p)) {
    fs::create_directories(at);
    fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    ok = ::mount("kestrune-silent", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  // Closing the device aborts the connection: every waiting call fails.
  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentDrive() {
    let_go();
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(Roots, AFolderWhoseDriveNeverAnswersHoldsNeitherTheSetupNorTheOtherFolders) {
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
  SilentDrive drive(home.dir() / "share");
  if (!drive.ok) GTEST_SKIP() << "cannot mount a FUSE file system here (needs /dev/fuse and root): " << std::strerror(errno);
  const std::string share = drive.at.string() + "/Code", local = (home.dir() / "Notes").string();
  fs::create_directories(local);
  std::ofstream(local + "/.kestruneignore") << "*.log\n";
  // Threads left on the drive may use the state until the drive lets them go.
  auto* app = new AppState(config::Config{{{share, false}, {local, true}}, {}, {}}, 2);

  auto work = std::async(std::launch::async, [&] {
    start_runners(*app);
    std::vector<std::string> seen;
    Overview first = overview(*app).value();
    for (const FolderStatus& f : first.folders) seen.push_back(f.state + ": " + f.error.value_or(""));
    seen.push_back(shown(call(*app, "rules", R"({"folder":)" + testing::json_text(local) + "}")));
    seen.push_back(shown(call(*app, "rules", R"({"folder":)" + testing::json_text(share) + "}")));
    seen.push_back(shown(call(*app, "set_paused", R"({"folder":)" + testing::json_text(local) + R"(,"paused":false})")));
    seen.push_back(overview(*app).value().folders.at(0).error.value_or(""));
    return seen;
  });
  // Far longer than any bound: what matters is that it ends at all.
  const bool ended = work.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the setup or a command waited on the silent drive";
  if (ended) {
    const std::vector<std::string> want = {
        "error: " + std::string(roots::kNoAnswer), "paused: ", "ok: \"*.log\\n\"",
        "error: " + std::string(roots::kNoAnswer), "ok: null", std::string(roots::kNoAnswer)};
    EXPECT_EQ(work.get(), want);
  }
  drive.let_go();
  if (!ended) work.wait();
  for (runner::RunnerThread& t : runner::close(app->runners)) (void)t.join_for(std::chrono::seconds(20));
}

}  // namespace
}  // namespace kr::commands
