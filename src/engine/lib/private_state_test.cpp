// What a folder's state holds (its secrets, every file name, the whole
// history, copies of files being captured) only its user may read, whatever
// the umask and whatever modes an older install left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/lib/engine_impl.h"
#include "engine/lib/location.h"
#include "engine/lib/staging.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Umask {
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }
  mode_t old_;
};

TEST(PrivateState, FoldersAndFilesOfTheStateAreTheUsersAlone) {
  test::TempDir t;
  test::EnvGuard xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  Umask permissive(0);
  const fs::path root = t / "Work";
  fs::create_directories(root);
  const fs::path db = state_db_path(root.string());
  const fs::path data = t / "data/Kestrune";
  ASSERT_EQ(db.parent_path().parent_path(), data);

  auto open = [&] {
    EngineOptions o;
    o.root = root.string();
    o.state_path = db.string();
    return Engine::open(std::move(o), nullptr);
  };
  for (const char* round : {"made now", "narrowed from an older install's modes"}) {
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error().text();
    (*engine)->write_status(false);
    for (const fs::path& dir : {data, db.parent_path()}) EXPECT_EQ(mode_of(dir), 0700u) << dir << ", " << round;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = db.string() + suffix;
      EXPECT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file << ", " << round;
    }
    engine->reset();
    for (const fs::path& dir : {data, db.parent_path()}) fs::permissions(dir, fs::perms(0755));
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(db.string() + suffix)) fs::permissions(db.string() + suffix, fs::perms(0644));
  }

  // A data folder moved elsewhere and linked is its user's choice: it stays
  // a link, and the state folder inside is private all the same.
  fs::create_directories(t / "moved");
  fs::create_directories(t / "data2");
  fs::create_directory_symlink(t / "moved", t / "data2/Kestrune");
  ::setenv("XDG_DATA_HOME", (t / "data2").c_str(), 1);
  {
    EngineOptions o;
    o.root = root.string();
    o.state_path = state_db_path(root.string());
    auto linked = Engine::open(std::move(o), nullptr);
    ASSERT_TRUE(linked) << linked.error().text();
    EXPECT_TRUE(fs::is_symlink(t / "data2/Kestrune"));
    EXPECT_EQ(mode_of(fs::path(state_db_path(root.string())).parent_path()), 0700u);
  }

  // A staged copy of a file being captured, in a staging folder of its own.
  auto staged = StagingTarget::staged((db.parent_path() / "staging").string());
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(mode_of(staged->file_path()), 0600u);
  EXPECT_EQ(mode_of(db.parent_path() / "staging"), 0700u);
}

}  // namespace
}  // namespace kr::engine
