// One engine per folder, whether the second one is opened by another thread
// or by another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/blake3.h"
#include "common/hex.h"
#include "engine/lib/engine_impl.h"
#include "engine/lib/location.h"
#include "support/engine_harness.h"
#include "support/env_guard.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Folder {
  TempDir t;
  fs::path root = t / "root";
  fs::path state = t / "state" / "state.db";
  Folder() { fs::create_directories(root); }

  EngineResult<std::unique_ptr<Engine>> open() const {
    EngineOptions o;
    o.root = root.string();
    o.state_path = state.string();
    return Engine::open(std::move(o), nullptr);
  }
};

// What another process's open came to, as its exit code.
int open_in_child(const Folder& f) {
  pid_t child = ::fork();
  if (child == 0) {
    auto e = f.open();
    ::_exit(e ? 2 : e.error().text() == kAnotherEngine ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(EngineLock, ASecondEngineOnAnotherThreadIsRefusedAndTheFirstRunsOn) {
  Folder f;
  test::EngineHarness first;
  ASSERT_TRUE(first.start(f.root, f.state, nullptr));
  // A staged file of the running engine: the refused open must not clear it.
  fs::create_directories(first.engine->staging_dir());
  test::write_text(fs::path(first.engine->staging_dir()) / "0000000000000000.stage", "in use");

  std::optional<EngineResult<std::unique_ptr<Engine>>> second;
  std::thread([&] { second = f.open(); }).join();
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().text(), "another engine is running on this folder");
  EXPECT_EQ(second->error().kind, EngineError::Kind::Other);
  EXPECT_TRUE(fs::exists(fs::path(first.engine->staging_dir()) / "0000000000000000.stage"));

  test::write_text(f.root / "a.txt", "still syncing");
  first.touched(f.root / "a.txt", WatchKind::Created);
  first.run_for(Duration::seconds(62));
  EXPECT_TRUE(first.has("captured", "a.txt"));

  first.engine->shutdown();
  first.engine.reset();
  std::optional<EngineResult<std::unique_ptr<Engine>>> next;
  std::thread([&] { next = f.open(); }).join();
  ASSERT_TRUE(*next) << (*next).error().text();
}

TEST(EngineLock, ASecondEngineInAnotherProcessIsRefused) {
  Folder f;
  {
    auto first = f.open();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(open_in_child(f), 0);
    (*first)->write_status(false);  // the first one is untouched by the attempt
    EXPECT_EQ(open_in_child(f), 0);
  }

  // The other way round: a process holds the folder, this one is refused
  // until that process has ended.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this end of each pipe: when the test gives up, the read ends.
    ::close(ready[0]);
    ::close(done[1]);
    auto e = f.open();
    char c = e ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (::read(done[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);  // ends without closing the engine, as a crash would
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = f.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kAnotherEngine);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], done[0], done[1]}) ::close(fd);
  auto after = f.open();
  EXPECT_TRUE(after) << after.error().text();
}

// The lock belongs to the folder on disk, not to the name it is given: a
// link, "." and ".." parts and a bind mount lead to the same one, while each
// name keeps the state folder it is configured by. A refused engine makes no
// state folder.
TEST(EngineLock, ASecondEngineThroughAnotherNameIsRefused) {
  TempDir t;
  test::EnvGuard xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  const fs::path root = t / "Work";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root, t / "link");
  fs::create_directory_symlink(t.path(), t / "up");
  std::vector<fs::path> names = {t / "link", t / "link/", t / "up/Work", root / "sub/..", t / "up/link/./sub/.."};
  test::ScopedMount bound;
  fs::create_directories(t / "bound");
  std::string unbound = bound.bind(root, t / "bound");
  if (unbound.empty()) names.push_back(t / "bound");
  auto open = [](const std::string& folder) {
    EngineOptions o;
    o.root = folder;
    o.state_path = state_db_path(folder);
    return Engine::open(std::move(o), nullptr);
  };
  auto first = open(root.string());
  ASSERT_TRUE(first) << first.error().text();
  for (const fs::path& name : names) {
    EXPECT_NE(state_db_path(name.string()), state_db_path(root.string())) << name;
    EXPECT_EQ(engine_lock_path(name.string(), state_db_path(name.string())),
              engine_lock_path(root.string(), state_db_path(root.string())))
        << name;
    std::optional<EngineResult<std::unique_ptr<Engine>>> second;
    std::thread([&] { second = open(name.string()); }).join();
    ASSERT_FALSE(*second) << name;
    EXPECT_EQ(second->error().text(), kAnotherEngine) << name;
    EXPECT_FALSE(fs::exists(fs::path(state_db_path(name.string())).parent_path())) << name;
  }
  auto digest = blake3::hash(blake3::bytes(root.string()));
  const std::string hex = to_hex(std::span<const uint8_t>(digest.data(), 8));
  EXPECT_EQ(state_db_path(root.string()), (t / "data/Kestrune" / hex / "state.db").string());
  platform::FolderIdentity id;
  ASSERT_FALSE(platform::folder_identity(root.string(), id));
  auto by_id = blake3::hash(blake3::bytes("folder " + std::to_string(id.device) + " " + std::to_string(id.inode)));
  EXPECT_EQ(engine_lock_path((t / "link").string(), state_db_path((t / "link").string())),
            (t / "data/Kestrune/locks" / (to_hex(std::span<const uint8_t>(by_id.data(), 8)) + ".lock")).string());
  // Once the first engine is gone, the folder opens under another name.
  first->reset();
  auto linked = open((t / "link").string());
  EXPECT_TRUE(linked) << linked.error().text();
  if (!unbound.empty()) GTEST_SKIP() << "the bind mount's case: " << unbound;
}

}  // namespace
}  // namespace kr::engine
