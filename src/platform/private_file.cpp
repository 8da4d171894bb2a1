/*
 * Files and folders are opened first and then checked and narrowed through that descriptor, so the
 * check and the change meet the same object even if the path is swapped in between. New content is
 * written to a sibling file and renamed into place, and folder paths are walked one name at a time
 * from an open parent. Failures come back as error codes taken from errno, and the descriptors
 * close themselves on each return.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/hex.h"
#include "common/random.h"

namespace kr::platform {

namespace {

// Reads errno at the moment of the call, so it has to run before any cleanup that may change it.
std::error_code err() { return {errno, std::generic_category()}; }

// Owns one descriptor, with a negative value meaning none. Copying is deleted because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Retries when a signal interrupts the open, and sets O_CLOEXEC so that a program started
// meanwhile does not inherit the descriptor.
int open_at(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// write may take only part of the bytes, so the loop goes on from where it stopped. An empty span
// succeeds without a call.
std::error_code write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// "a/b/" and "a/b" name the same folder.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The size test keeps the root: "///" ends as "/". An empty path stays empty, and the callers
  // refuse it.
  return path;
}

}  // namespace

std::error_code write_private_file(const std::string& path, std::span<const uint8_t> bytes) {
  return write_private_file(path, bytes, {});
}

std::error_code write_private_file(const std::string& path, std::span<const uint8_t> bytes,
                                   const std::function<void()>& before_rename) {
  size_t slash = path.rfind('/');
  // "a/b" splits into "a" and "b", "b" into "." and "b", and "/b" into "/" and "b". A path ending
  // in a slash leaves an empty name, refused below.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);

  // The later steps name files relative to this handle, so the sibling, the rename and the sync
  // stay in one folder even if that folder is moved meanwhile.
  Fd d(open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (d.fd < 0) return err();
  struct stat st;
  if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  } else if (errno != ENOENT) {
    return err();
  }

  // A name of our own choosing per write, so that two writers of one file
  // never write into each other's sibling.
  std::string tmp;
  Fd f;
  // Only a name already taken leads to another try, and after eight of them the write gives up
  // with file_exists.
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    tmp = name + ".tmp-" + to_hex(random_array<4>());
    f.fd = open_at(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (f.fd < 0 && errno != EEXIST) return err();
  }
  if (f.fd < 0) return std::make_error_code(std::errc::file_exists);

  // The caller's err() is evaluated before this body runs, so the unlink cannot overwrite the
  // error being reported.
  auto fail = [&](std::error_code ec) {
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return ec;
  };
  // The umask can take bits away from the creation mode, never add them; a
  // umask that removes the user's own bits would leave the file unreadable.
  if (::fchmod(f.fd, 0600) != 0) return fail(err());
  // The content has to reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (std::error_code ec = write_all(f.fd, bytes)) return fail(ec);
  if (::fsync(f.fd) != 0) return fail(err());
  int fd = f.fd;
  // Given up before the close, so that the destructor does not close the number again. The close
  // is done by hand because some file systems report a failed write only there.
  f.fd = -1;
  if (::close(fd) != 0) return fail(err());

  if (before_rename) before_rename();

  // Once this succeeds the sibling's name is gone, so a failed folder sync returns its error
  // without cleanup, with the new content already in place.
  if (::renameat(d.fd, tmp.c_str(), d.fd, name.c_str()) != 0) return fail(err());
  // Some file systems (network shares among them) cannot sync a folder.
  if (::fsync(d.fd) != 0 && errno != EINVAL && errno != ENOTSUP) return err();
  return {};
}

std::error_code make_private_dir(const std::string& given) {
  // With a trailing slash left on, parent_path would yield the folder itself, which would then be
  // made as an ordinary parent.
  std::string path = without_trailing_slashes(given);
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // EEXIST says only that something has this name; the open and the checks below decide whether it
  // is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return err();

  Fd d(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (d.fd < 0) {
    // Saved before lstat can change errno. The open may report a link as merely not a directory,
    // so lstat finds out which it was.
    std::error_code ec = err();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return ec;
  }
  struct stat st;
  if (::fstat(d.fd, &st) != 0) return err();
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(d.fd, 0700) != 0) return err();
  return {};
}

std::error_code make_private_dirs(const std::string& path) { return make_private_dirs(path, {}); }

std::error_code make_private_dirs(const std::string& given, const std::function<void(const std::string&)>& after_mkdir) {
  std::string path = without_trailing_slashes(given);
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> names;
  std::vector<size_t> ends;  // where each name ends in path
  // "data/./x//y" gives the names data, x and y with ends 4, 8 and 11, so the hook sees "data/./x"
  // for x.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") {
      names.push_back(std::move(name));
      ends.push_back(slash);
    }
    start = slash + 1;
  }
  // Paths such as "/" or "." have no name to walk.
  if (names.empty()) return make_private_dir(path);
  // Folders on the way are only passed through: they need not be readable.
  Fd dir(open_at(AT_FDCWD, path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY));
  if (dir.fd < 0) return err();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool last = i + 1 == names.size();
    const bool made = ::mkdirat(dir.fd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return err();
    if (made && after_mkdir) after_mkdir(path.substr(0, ends[i]));
    // A folder made here, and the one asked for, must be a real folder: its
    // mode is set through its own handle, never through a link.
    const bool own = made || last;
    // A folder to be narrowed needs a real read handle, as fchmod does not work on an O_PATH one.
    Fd next(open_at(dir.fd, name.c_str(), O_DIRECTORY | (own ? O_RDONLY | O_NOFOLLOW : O_PATH)));
    if (next.fd < 0) {
      std::error_code ec = err();
      struct stat st;
      if (own && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return ec;
    }
    // Done before the next name is made: under umask 0277 a new folder starts as 0500, where its
    // owner could not create anything.
    if (own) {
      struct stat st;
      if (::fstat(next.fd, &st) != 0) return err();
      if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
      // The umask may have taken the user's own bits from a folder made here.
      if ((st.st_mode & 07777) != 0700 && ::fchmod(next.fd, 0700) != 0) return err();
    }
    // The walk moves down one level, and the handle of the level above closes with next at the end
    // of the round.
    std::swap(dir.fd, next.fd);
  }
  return {};
}

std::error_code keep_private_file(const std::string& path, bool create) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO lies at the path; the type
  // check then refuses it.
  Fd f(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600));
  if (f.fd < 0) {
    if (errno == ENOENT && !create) return {};
    if (errno == ELOOP) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return err();
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(f.fd, 0600) != 0) return err();
  return {};
}

std::error_code narrow_private(const std::string& path, unsigned& was) {
  was = 0;
  Fd f(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (f.fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return err();
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err();
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) == want) return {};
  if (::fchmod(f.fd, want) != 0) return err();
  // Set only after the change succeeded, so a file at 0644 reports 0644, while an error or a mode
  // already right leaves 0.
  was = st.st_mode & 07777;
  return {};
}

std::error_code create_private_file(const std::string& path) {
  // O_EXCL makes creation and the test for an existing entry one step, so the unlink below can
  // only follow a file made here.
  Fd f(open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (f.fd < 0) return err();
  if (::fchmod(f.fd, 0600) != 0) {
    std::error_code e = err();
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

}  // namespace kr::platform
