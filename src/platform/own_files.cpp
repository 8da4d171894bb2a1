/*
 * Writes files with owner-only rights at creation and marks the folders that hold such data.
 * replace_through builds the content under a temporary name and swaps it in whole, while
 * append_file adds to the file in place. The marker functions share one name, kOwnFolderMarker:
 * one creates that file, the other looks for it.
 */
#include "platform/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kr::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// temp must lie on the same file system as path, or the rename fails. A temp left by a failed run
// is removed first, since O_EXCL refuses an existing name.
std::error_code replace_through(const std::string& temp, const std::string& path, std::span<const uint8_t> bytes) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno_code();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_code();
  // The umask may have taken the user's own bits away.
  std::error_code e = ::fchmod(fd, 0600) != 0 ? errno_code() : write_all(fd, bytes.data(), bytes.size());
  // The data must reach the disk before the rename; otherwise a power loss could leave path naming
  // a file without its content.
  if (!e && ::fsync(fd) != 0) e = errno_code();
  if (::close(fd) != 0 && !e) e = errno_code();
  if (e) return e;
  if (::rename(temp.c_str(), path.c_str()) != 0) return errno_code();
  return sync_dir(parent_of(path));
}

std::error_code append_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_code();
  std::error_code e = write_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (::close(fd) != 0 && !e) e = errno_code();
  return e;
}

std::error_code mark_own_folder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that does not exist needs no marker, so that counts as success.
  if (dfd < 0) return errno == ENOENT ? std::error_code() : errno_code();
  const std::string name(kOwnFolderMarker);
  std::error_code e;
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // An existing marker is left as it is, which makes repeated calls succeed.
    if (errno != EEXIST) e = errno_code();
  } else {
    static constexpr std::string_view kText =
        "This folder holds Kestrune's own data (keys, state or caches): Kestrune never syncs it, wherever it lies.\n";
    e = write_all(fd, reinterpret_cast<const uint8_t*>(kText.data()), kText.size());
    if (::close(fd) != 0 && !e) e = errno_code();
  }
  ::close(dfd);
  return e;
}

bool has_own_folder_marker(const std::string& dir) {
  struct stat st {};
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += kOwnFolderMarker;
  // lstat does not follow links, so a link or folder with the marker's name does not count.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kr::platform
