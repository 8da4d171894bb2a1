// What arrives is applied on the file systems people sync on, and keeps what
// this computer set on the file it replaces. The file systems' answers are
// those of the kernel: NFS, 9p and sshfs refuse every flag of renameat2 with
// EINVAL, exFAT and CIFS the swap only, and FAT-like ones hard links.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

// Puts its own renameat2 and linkat in front of the C library's, so file operations in this
// program that call them by name can be made to fail as a limited file system would. RefusedIn
// sets a process-wide mode and the folders it covers; the two wrappers read both at each call and
// either return an error or hand the call to the kernel. The tests then run two computers through
// edits, deletions and new files under each mode, and look at the contents, modes and events that
// result.
enum class Refuse { Nothing, Swap, EveryFlag, EveryFlagAndLinks };
std::atomic<Refuse> refuse{Refuse::Nothing};
// Only renames inside this folder (the computers' synced folders) are
// refused; the vault and the state databases keep their own file system.
std::vector<std::string> refused_below;

// Tells whether the entry named by dirfd and name lies in a covered folder. An absolute name is
// judged by itself; a relative one by the directory behind dirfd, so with AT_FDCWD, which has no
// link in /proc/self/fd, it counts as outside.
bool inside(int dirfd, const char* name) {
  if (refused_below.empty()) return false;
  std::string at;
  if (name && name[0] == '/') {
    at = name;
  } else {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the path is taken by the returned length.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    at.assign(buf, static_cast<size_t>(n));
  }
  // The added slash stops at whole names: with /t/a listed, /t/a and /t/a/x match but /t/ab does
  // not.
  for (const std::string& below : refused_below)
    if (at == below || at.starts_with(below + "/")) return true;
  return false;
}

}  // namespace
}  // namespace kr::test

// Under Swap, RENAME_NOREPLACE passes and RENAME_EXCHANGE fails; under the two stricter modes both
// fail. A rename with no flags passes in every mode, and only the source's place is looked at.
extern "C" int renameat2(int od, const char* o, int nd, const char* n, unsigned flags) {
  using kr::test::Refuse;
  Refuse r = kr::test::refuse.load();
  if (flags != 0 && r != Refuse::Nothing && kr::test::inside(od, o) &&
      (r != Refuse::Swap || (flags & RENAME_EXCHANGE))) {
    errno = EINVAL;
    return -1;
  }
  // The raw system call, since calling renameat2 by name would come back here.
  return static_cast<int>(::syscall(SYS_renameat2, od, o, nd, n, flags));
}
extern "C" int linkat(int od, const char* o, int nd, const char* n, int flags) {
  if (kr::test::refuse.load() == kr::test::Refuse::EveryFlagAndLinks && kr::test::inside(od, o)) {
    // EPERM is what Linux gives for a hard link on a file system that has none.
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, od, o, nd, n, flags));
}

namespace kr::test {
namespace {

using Folder = FolderVault;

struct RefusedIn {
  RefusedIn(const TwoComputers& c, Refuse r) {
    refused_below = {c.a.root.string(), c.b.root.string()};
    // Set after the folders, so a wrapper that sees a mode other than Nothing finds the list
    // filled.
    refuse = r;
  }
  ~RefusedIn() {
    refuse = Refuse::Nothing;
    refused_below.clear();
  }
};

TEST(DiskForms, EditsDeletionsAndNewFilesArriveWhereRenameFlagsAreRefused) {
  const struct {
    const char* name;
    Refuse refuse;
  } cases[] = {
      {"the swap refused (exFAT, CIFS)", Refuse::Swap},
      {"every flag refused (NFS, 9p, sshfs)", Refuse::EveryFlag},
      {"every flag and hard links refused", Refuse::EveryFlagAndLinks},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folder f;
    TwoComputers c(f.make);
    // Made before the engines start, so their first renames meet the refusal too.
    RefusedIn refused(c, k.refuse);
    c.start();
    c.new_on_both("notes.txt", "first words\n");
    c.new_on_both("old.txt", "to be deleted\n");
    // A fatal failure in a helper returns from that helper only, so the test has to stop itself.
    if (HasFatalFailure()) return;

    write_text(c.a.root / "notes.txt", "a's edit, longer than before\n");
    c.a.touched("notes.txt");
    fs::remove(c.a.root / "old.txt");
    c.a.touched("old.txt", engine::WatchKind::Removed);
    c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "notes.txt"), "a's edit, longer than before\n");
    EXPECT_FALSE(fs::exists(c.b.root / "old.txt"));

    // Now the other way, into a folder that a does not have yet.
    write_text(c.b.root / "sub/new.txt", "made on b\n");
    c.b.touched("sub/new.txt", engine::WatchKind::Created);
    c.b.settle();
    c.a.receive();
    EXPECT_EQ(read_text(c.a.root / "sub/new.txt"), "made on b\n");
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));
    // Matching contents alone would not show a file that was put off first and applied later.
    EXPECT_FALSE(c.a.h.has("deferred", "sub/new.txt"));
    EXPECT_FALSE(c.b.h.has("deferred", "notes.txt"));
    EXPECT_FALSE(c.b.h.has("deferred", "old.txt"));
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  // Drops the file type, so 0100755 gives 0755; a failed stat gives 0, which no check here
  // expects.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string attribute(const fs::path& p, const char* name) {
  char buf[256];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

// A script stays executable, a private file private, a tagged file tagged,
// on file systems with the swap and without it.
TEST(DiskForms, AnIncomingEditKeepsThePermissionsAndAttributesSetHere) {
  for (Refuse r : {Refuse::Nothing, Refuse::EveryFlag}) {
    SCOPED_TRACE(r == Refuse::Nothing ? "with the swap" : "without rename flags");
    Folder f;
    TwoComputers c(f.make);
    RefusedIn refused(c, r);
    c.start();
    c.new_on_both("run.sh", "#!/bin/sh\necho one\n");
    c.new_on_both("secret.env", "TOKEN=one\n");
    c.new_on_both("tagged.txt", "tagged one\n");
    if (HasFatalFailure()) return;
    // Set on b alone, after the first version arrived, so the modes checked below cannot have come
    // from a.
    fs::permissions(c.b.root / "run.sh", fs::perms(0755));
    fs::permissions(c.b.root / "secret.env", fs::perms(0600));
    // Where user attributes are not supported this is false, and only the attribute check is left
    // out.
    bool attributes = ::setxattr((c.b.root / "tagged.txt").c_str(), "user.color", "green", 5, 0) == 0;

    write_text(c.a.root / "run.sh", "#!/bin/sh\necho two, from a\n");
    write_text(c.a.root / "secret.env", "TOKEN=two, from a\n");
    write_text(c.a.root / "tagged.txt", "tagged two, from a\n");
    for (const char* rel : {"run.sh", "secret.env", "tagged.txt"}) c.a.touched(rel);
    c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "run.sh"), "#!/bin/sh\necho two, from a\n");
    EXPECT_EQ(read_text(c.b.root / "secret.env"), "TOKEN=two, from a\n");
    EXPECT_EQ(read_text(c.b.root / "tagged.txt"), "tagged two, from a\n");
    EXPECT_EQ(mode_of(c.b.root / "run.sh"), 0755u);
    EXPECT_EQ(mode_of(c.b.root / "secret.env"), 0600u);
    if (attributes) {
      EXPECT_EQ(attribute(c.b.root / "tagged.txt", "user.color"), "green");
    }
  }
}

}  // namespace
}  // namespace kr::test
