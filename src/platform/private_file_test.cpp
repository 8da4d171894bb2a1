/*
 * These tests run the private file and folder functions against real temporary folders, then judge
 * them by mode, content and number of entries left behind. Restrictive umasks show that the final
 * modes do not depend on the process, and the two hooks step in at the critical moments: one ends
 * a forked child before its rename, the other swaps a new folder for a link. The last tests set
 * environment variables and check which folders are derived from them.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Only a view of the text, so the text must outlive the call; the string literals used here do.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Uses lstat, so for a link it gives the link's own mode and not that of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts links and subfolders as well as files, without going into them, so a stray temporary
// sibling shows up as one too many.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The umask belongs to the whole process, so it is put back on leaving the scope, also when a
// failed ASSERT returns early.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFile, OwnerOnlyWhateverTheUmaskAndReplacedWhole) {
  // Of these masks only 0277 takes bits from 0600, leaving 0400 at creation, so that round depends
  // on the explicit fchmod.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    TempDir t;
    Umask u(mask);
    fs::path p = t / "secrets.bin";
    ASSERT_FALSE(write_private_file(p.string(), bytes("first"))) << mask;
    EXPECT_EQ(mode_of(p), 0600u) << mask;
    EXPECT_EQ(test::read_text(p), "first");
    // An existing file readable by others is replaced by a private one.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // The file now has mode 0604. Its replacement is a new file renamed over it, so the old mode
    // is not carried along.
    ASSERT_FALSE(write_private_file(p.string(), bytes("second")));
    EXPECT_EQ(mode_of(p), 0600u) << mask;
    EXPECT_EQ(test::read_text(p), "second");
    EXPECT_EQ(entries_in(t.path()), 1u) << "no temporary sibling is left";
  }
}

TEST(PrivateFile, LinkOrFolderInItsPlaceIsRefusedAndLeftAlone) {
  TempDir t;
  test::write_text(t / "victim", "keep me");
  fs::create_symlink(t / "victim", t / "to-victim");
  fs::create_symlink(t / "nowhere", t / "dangling");
  fs::create_directory(t / "folder");
  EXPECT_EQ(write_private_file((t / "to-victim").string(), bytes("x")), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(write_private_file((t / "dangling").string(), bytes("x")), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(write_private_file((t / "folder").string(), bytes("x")), std::errc::is_a_directory);
  EXPECT_EQ(test::read_text(t / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(t / "to-victim"));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  // The victim, two links and the folder: the refusal comes before any sibling is created.
  EXPECT_EQ(entries_in(t.path()), 4u);
  // Unlike make_private_dir, writing a file does not make missing parents.
  EXPECT_EQ(write_private_file((t / "missing" / "f").string(), bytes("x")), std::errc::no_such_file_or_directory);
}

TEST(PrivateFile, CrashBeforeTheRenameLeavesTheOldContentWhole) {
  TempDir t;
  fs::path p = t / "secrets.bin";
  ASSERT_FALSE(write_private_file(p.string(), bytes("old content")));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 0 can come only from the hook, reached once the sibling is complete. _exit skips
    // destructors, so the child does not run the cleanup of the TempDir it shares with the parent.
    write_private_file(p.string(), bytes("new content that never lands"), [] { ::_exit(0); });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child stopped before its rename";
  EXPECT_EQ(test::read_text(p), "old content");
  // The sibling the crash left is private too, and the next write goes on.
  for (const auto& e : fs::directory_iterator(t.path())) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  // The leftover does not block this write, which draws a new random name and tries again if that
  // one is taken.
  ASSERT_FALSE(write_private_file(p.string(), bytes("next")));
  EXPECT_EQ(test::read_text(p), "next");
}

TEST(PrivateDir, MadeOrCheckedAndNarrowed) {
  TempDir t;
  Umask u(0277);
  fs::path made = t / "a" / "b" / "home";
  ASSERT_FALSE(make_private_dir(made.string() + "/"));
  // Under this umask mkdir alone would give 0500.
  EXPECT_EQ(mode_of(made), 0700u);

  fs::create_directory(t / "wide");
  fs::permissions(t / "wide", fs::perms::all);
  ASSERT_FALSE(make_private_dir((t / "wide").string()));
  EXPECT_EQ(mode_of(t / "wide"), 0700u);
  ASSERT_FALSE(make_private_dir((t / "wide").string())) << "an existing private folder is accepted";

  fs::create_directory(t / "real");
  fs::permissions(t / "real", fs::perms::all);
  fs::create_directory_symlink(t / "real", t / "link");
  EXPECT_EQ(make_private_dir((t / "link").string()), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(mode_of(t / "real"), 0777u) << "the link's target is left alone";

  test::write_text(t / "file", "x");
  // mkdir reports that the name exists, and the open as a directory then fails; as lstat finds no
  // link, that error is passed on unchanged.
  EXPECT_EQ(make_private_dir((t / "file").string()), std::errc::not_a_directory);

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    fs::create_directory(t / "theirs");
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(t / "theirs", fs::perms::all);
    EXPECT_EQ(make_private_dir((t / "theirs").string()), std::errc::operation_not_permitted);
    // Ownership is checked before the mode is touched.
    EXPECT_EQ(mode_of(t / "theirs"), 0777u);
  }
}

// A link put where a folder was just made, on the way or at the end, is
// refused, and neither its target's mode nor its content changes.
TEST(PrivateDir, ALinkPutWhereAFolderWasMadeIsNotFollowed) {
  // "a" is swapped while on the way to the goal, "a/b" as the goal itself.
  for (const char* swapped : {"a", "a/b"}) {
    TempDir t;
    fs::create_directory(t / "target");
    fs::permissions(t / "target", fs::perms(0755));
    std::vector<std::string> made;
    // Runs between the making of a folder and its opening. It records each folder, but replaces
    // only the chosen one.
    auto put_link = [&](const std::string& folder) {
      made.push_back(folder);
      if (folder != (t / swapped).string()) return;
      fs::remove(folder);
      fs::create_directory_symlink(t / "target", folder);
    };
    EXPECT_EQ(make_private_dirs((t / "a/b").string(), put_link), std::errc::too_many_symbolic_link_levels) << swapped;
    EXPECT_EQ(mode_of(t / "target"), 0755u) << swapped;
    // Had the link at "a" been followed, "b" would have been made inside the target.
    EXPECT_EQ(entries_in(t / "target"), 0u) << swapped;
    EXPECT_TRUE(fs::is_symlink(t / swapped)) << swapped;
    // The walk ends at the swapped folder: with "a" the hook is never called for "a/b".
    EXPECT_EQ(made.back(), (t / swapped).string());
  }
  // Folders that were there on the way are passed through, links followed.
  TempDir t;
  Umask u(0277);
  fs::create_directory(t / "moved");
  fs::permissions(t / "moved", fs::perms(0711));
  fs::create_directory_symlink(t / "moved", t / "data");
  // The empty and "." parts are skipped. "data" already exists and is not the last name, so its
  // link is followed and x and y land in "moved".
  ASSERT_FALSE(make_private_dirs((t / "data/./x//y/").string()));
  EXPECT_EQ(mode_of(t / "moved"), 0711u);
  for (const char* dir : {"moved/x", "moved/x/y"}) EXPECT_EQ(mode_of(t / dir), 0700u) << dir;
  // The same link is refused once it is the folder asked for.
  EXPECT_EQ(make_private_dirs((t / "data").string()), std::errc::too_many_symbolic_link_levels);
}

TEST(KnownFolders, HomeAndDataFolderFromTheEnvironment) {
  test::EnvGuard xdg("XDG_DATA_HOME"), home("HOME"), runtime("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(local_app_data(), "/data");
  EXPECT_EQ(home_folder(), "/home/u");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value is ignored as if unset, and the folder is derived from HOME instead.
  EXPECT_EQ(local_app_data(), "/home/u/.local/share");

  // Without HOME, the user database's home, and only a real folder of ours.
  ::setenv("HOME", "relative", 1);
  std::string fallback = home_folder();
  // The answer depends on the machine's user database, so an empty one is accepted too.
  if (!fallback.empty()) {
    EXPECT_TRUE(fs::is_directory(fallback));
    EXPECT_NE(fallback, "/");
  }
}

TEST(KnownFolders, PrivateDataFolderIsTheUsersOwnRuntimeFolderOnly) {
  test::EnvGuard runtime("XDG_RUNTIME_DIR");
  TempDir t;
  fs::create_directory(t / "run");
  fs::permissions(t / "run", fs::perms::owner_all);
  fs::create_directory_symlink(t / "run", t / "link");
  fs::create_directory(t / "open");
  fs::permissions(t / "open", fs::perms::all);
  struct Case {
    std::string value;
    std::string expected;
  };
  // Only the real folder with mode 0700 passes; a link to that same folder, one open to others, a
  // missing one and a relative path each give an empty string.
  const Case cases[] = {
      {(t / "run").string(), (t / "run").string()},
      {(t / "link").string(), ""},
      {(t / "open").string(), ""},
      {(t / "missing").string(), ""},
      {"relative/run", ""},
  };
  for (const Case& c : cases) {
    ::setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    EXPECT_EQ(private_data_folder(), c.expected) << c.value;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without the variable there is no fallback to another folder.
  EXPECT_EQ(private_data_folder(), "");
}

}  // namespace
}  // namespace kr::platform
