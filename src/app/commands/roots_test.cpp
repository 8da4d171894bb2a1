// A folder on a drive that never answers.
#include "app/commands/roots.h"

#include <gtest/gtest.h>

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
#include "support/silent_drive.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::shown;

using test::SilentDrive;

TEST(Roots, AFolderWhoseDriveNeverAnswersHoldsNeitherTheSetupNorTheOtherFolders) {
  test::TestHome home;
  test::EnvGuard data{"XDG_DATA_HOME"};
  ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
  SilentDrive drive(home.dir() / "share");
  if (!drive.ok) GTEST_SKIP() << "cannot mount a FUSE file system here (needs /dev/fuse and root): " << std::strerror(errno);
  const std::string share = drive.at.string() + "/Code", local = (home.dir() / "Notes").string();
  fs::create_directories(local);
  std::ofstream(local + "/.kestruneignore") << "*.log\n";
  // Threads left on the drive may use the state until the drive lets them
  // go, so it is kept (and stays reachable) until the process ends.
  static AppState* const app = new AppState(config::Config{{{share, false}, {local, true}}, {}, {}}, 2);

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
