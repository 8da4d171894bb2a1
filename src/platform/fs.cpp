/*
 * Wraps Linux file calls for whole-file reads and writes, syncing, path resolution and queries
 * about a file system. Failures come back mostly as error codes taken from errno, and a small
 * owner closes the descriptor on every early return. The read and write loops repeat interrupted
 * calls and carry on after partial ones. To replace a file durably, a caller combines the steps: a
 * durable write under another name, the rename, then a sync of the folder.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace kr::platform {

// Must be called before anything else can change errno. In a return statement the code is built
// before Fd's destructor closes the file.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Resolves links name by name but accepts names that are not on disk. With /a/link pointing to /b
// and no x there, "/a/link/x/../y" goes to /b, /b/x, back to /b, then /b/y.
std::expected<std::string, std::error_code> real_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return std::unexpected(ec);
  fs::path cur = "/";
  // How many names at the end of cur are not on disk.
  size_t unresolved = 0;
  for (const fs::path& part : abs.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The parent of "/" is "/", so extra ".." parts cannot climb above the root. Links before
      // this point are already resolved, so this is the parent on disk.
      cur = cur.parent_path();
      if (unresolved > 0) --unresolved;
      continue;
    }
    fs::path next = cur / part;
    // Nothing can exist below a missing name, so the disk is not asked again until ".." has
    // removed all the missing ones.
    if (unresolved > 0) {
      cur = next;
      ++unresolved;
      continue;
    }
    fs::file_status st = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return std::unexpected(ec);
    if (ec || !fs::exists(st)) {
      cur = next;
      unresolved = 1;
    } else if (fs::is_symlink(st)) {
      // canonical needs the whole target to exist, so a dangling link or a loop is an error,
      // unlike a plain missing name.
      fs::path target = fs::canonical(next, ec);
      if (ec) return std::unexpected(ec);
      cur = target;
    } else {
      cur = next;
    }
  }
  return cur.string();
}

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Durable writes this large, from a buffer that starts on a page, skip the
// file cache for their whole pages.
constexpr size_t kDirectFrom = size_t{1} << 20;
// Used for the buffer's address, the file offset and the length. The mask in write_file needs it
// to be a power of two.
constexpr uintptr_t kDirectAlign = 4096;

bool drop_direct(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

}  // namespace

// The file is truncated on opening, so a later failure can leave it empty or partly written.
// Direct writing is only a faster route: whatever it does not take goes through the ordinary loop.
std::error_code write_file(const std::string& path, std::span<const uint8_t> bytes, bool durable) {
  Fd f;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  bool direct = durable && bytes.size() >= kDirectFrom && reinterpret_cast<uintptr_t>(bytes.data()) % kDirectAlign == 0;
  if (direct) {
    f.fd = ::open(path.c_str(), flags | O_DIRECT, 0644);
    // A file system that cannot write past its cache refuses the flag.
    if (f.fd < 0 && errno == EINVAL) direct = false;
  }
  if (!direct) f.fd = ::open(path.c_str(), flags, 0644);
  if (f.fd < 0) return last_error();
  size_t done = 0;
  if (direct) {
    // Rounds down to whole pages: 1,048,586 bytes give 1,048,576 written directly and 10 left for
    // the cache.
    const size_t whole = bytes.size() & ~size_t{kDirectAlign - 1};
    while (done < whole) {
      ssize_t n = ::write(f.fd, bytes.data() + done, whole - done);
      if (n < 0 && errno == EINTR) continue;
      // Alignment that this file system does not take: the rest goes
      // through the cache.
      if (n < 0 && errno == EINVAL) break;
      if (n < 0) return last_error();
      done += static_cast<size_t>(n);
      // After a partial write that ends inside a page, the next address and offset would no longer
      // be aligned.
      if (done % kDirectAlign != 0) break;
    }
    // The remainder is usually no whole page, which a descriptor still in direct mode could
    // refuse.
    if (!drop_direct(f.fd)) return last_error();
  }
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  // Covers the content and the size needed to read it back, not the name in the folder; sync_dir
  // is there for that.
  if (durable && ::fdatasync(f.fd) != 0) return last_error();
  int fd = f.fd;
  // Ownership is given up first so that the destructor does not close the number again, and the
  // result of close can be reported.
  f.fd = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

// Makes names created, renamed or removed in the folder last through a crash. An empty dir means
// the current one.
std::error_code sync_dir(const std::string& dir) {
  Fd f;
  f.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.fd < 0) return last_error();
  // Some file systems (network shares among them) cannot sync a folder.
  if (::fsync(f.fd) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
  return {};
}

// Flushes the entire file system that holds path, not just that folder; path must name a folder.
std::error_code sync_file_system(const std::string& path) {
  Fd f;
  f.fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.fd < 0) return last_error();
  if (::syncfs(f.fd) != 0) return last_error();
  return {};
}

std::expected<DiskRoom, std::error_code> disk_room(const std::string& path) {
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) return std::unexpected(last_error());
  DiskRoom room;
  // f_bavail leaves out blocks reserved for the superuser, and f_frsize is the unit it is counted
  // in.
  room.free_bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    room.largest_file = static_cast<uint64_t>(limit.rlim_cur);
  // FAT keeps a file's size in 32 bits; the other kinds take more than any
  // disk holds.
  constexpr long kFatMagic = 0x4d44, kExfatMagic = 0x2011BAB0;
  struct statfs s{};
  if (::statfs(path.c_str(), &s) == 0) {
    // The minimum keeps a process limit that is already lower. If statfs fails, both fields keep
    // what they had.
    if (s.f_type == kFatMagic) room.largest_file = std::min<uint64_t>(room.largest_file, 0xFFFFFFFFull);
    room.holes = s.f_type != kFatMagic && s.f_type != kExfatMagic;
  }
  return room;
}

namespace {

// Reads what is left of an open file into out; reaching limit bytes is an error.
std::error_code read_to_end(int fd, uint64_t limit, std::vector<uint8_t>& out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.insert(out.end(), buf, buf + n);
    // With a limit of 10, 9 bytes pass and the tenth is refused. The bytes read so far stay in
    // out.
    if (out.size() >= limit) return std::make_error_code(std::errc::file_too_large);
  }
}

}  // namespace

std::error_code read_file(const std::string& path, std::vector<uint8_t>& out) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return last_error();
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  // Straight into out (its room reused) up to the size the file had when
  // opened; what it has grown by since comes after.
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return last_error();
    }
    // The file became shorter after fstat, so the unfilled end is cut off.
    if (n == 0) {
      out.resize(done);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  // Also reads files that report size 0 yet have content, as many under /proc do. UINT64_MAX
  // stands for no limit.
  return read_to_end(f.fd, UINT64_MAX, out);
}

std::error_code read_small_regular_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& out) {
  Fd f;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type check then refuses both.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return last_error();
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Refuses a large file before reading it; read_to_end applies the limit again in case it grows
  // meanwhile.
  if (static_cast<uint64_t>(st.st_size) >= limit) return std::make_error_code(std::errc::file_too_large);
  out.clear();
  return read_to_end(f.fd, limit, out);
}

std::error_code read_range(const std::string& path, uint64_t offset, uint64_t length, std::vector<uint8_t>& out,
                           bool& short_read) {
  short_read = false;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return last_error();
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Subtracting avoids the overflow that offset + length could have. For size 100, offset 90 and
  // length 20, only 10 bytes remain, so the range is refused.
  if (offset > size || length > size - offset) {
    short_read = true;
    return std::make_error_code(std::errc::io_error);
  }
  out.assign(static_cast<size_t>(length), 0);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(f.fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // The file shrank after the size check. short_read tells this apart from a real device error,
    // which can carry the same code.
    if (n == 0) {
      short_read = true;
      return std::make_error_code(std::errc::io_error);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Others see either the old file or the new one at to, never a gap. Both paths must be on the same
// mounted file system.
std::error_code rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

size_t name_max(const std::string& dir) {
  errno = 0;
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no fixed limit; either way 255 is used.
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// Matches come sorted, as glob does without flags. No match and a failure both give an empty list.
std::vector<std::string> glob_paths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

}  // namespace kr::platform
