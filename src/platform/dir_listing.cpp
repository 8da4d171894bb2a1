/*
 * Lists folders with the kind, size and time of their entries, and reads bounded files below a
 * folder without following links on the way. The lister turns each stat result into an entry
 * through from_stat, whether it came from a whole listing or from a single path. Results are built
 * aside and moved out at the end, so a failed call leaves the output empty.
 */
#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kr::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Owns one descriptor and closes it on each way out; -1 means none. Copying is barred because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A directory on another device than its parent is a mount point, and the
// scanner treats mount points like links: it never crosses into them.
ListedEntry from_stat(std::string name, const struct stat& st, dev_t parent_dev) {
  // Size and time are filled in for regular files alone; other kinds keep the defaults.
  ListedEntry e;
  e.name = std::move(name);
  if (S_ISLNK(st.st_mode)) {
    e.kind = EntryKind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = st.st_dev != parent_dev ? EntryKind::Link : EntryKind::Dir;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = EntryKind::File;
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified_ns = mtime_ns(st);
  } else {
    e.kind = EntryKind::Other;
  }
  return e;
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/a" gives "/", and a bare "b" gives ".".
std::string parent_of(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class SystemLister final : public DirLister {
 public:
  std::error_code list(const std::string& dir, std::vector<ListedEntry>& out) override {
    out.clear();
    Fd fd(::openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return errno_code();
    struct stat self;
    if (::fstat(fd.fd, &self) != 0) return errno_code();
    // The directory's records read straight into one buffer per thread: a
    // directory stream would allocate its own and check the descriptor again.
    thread_local std::vector<char> buf(32 * 1024);
    std::vector<ListedEntry> entries;
    for (;;) {
      ssize_t got = ::getdents64(fd.fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(buf.data() + at);
        // Records differ in length, so the step comes from the record itself, and is taken before
        // any continue below so that a skipped entry is passed too.
        at += de->d_reclen;
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        struct stat st;
        if (::fstatat(fd.fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Removed between the listing and the look at it: it is simply gone.
          if (errno == ENOENT) continue;
          return errno_code();
        }
        // The listed folder is the parent of its entries, so its own device is the one to compare
        // with.
        entries.push_back(from_stat(n, st, self.st_dev));
      }
    }
    out = std::move(entries);
    return {};
  }

  std::error_code stat_entry(const std::string& path, std::optional<ListedEntry>& out) override {
    out.reset();
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing at the path is no error: the call succeeds and out stays empty.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return errno_code();
    }
    // Starts as the entry's own device, so a folder whose parent cannot be read counts as a plain
    // folder and not as a mount point.
    dev_t parent_dev = st.st_dev;
    if (S_ISDIR(st.st_mode)) {
      struct stat up;
      if (::stat(parent_of(path).c_str(), &up) == 0) parent_dev = up.st_dev;
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    // For "/a/b/" the slash is at 2 and end is 4, which gives "b".
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    out = from_stat(std::move(name), st, parent_dev);
    return {};
  }
};

}  // namespace

DirLister& system_lister() {
  static SystemLister lister;
  return lister;
}

// Walks rel one part at a time, each opened relative to the folder before it, so a link at any
// step fails the call; dir itself may be a link. With max 10, a file of 11 bytes is refused when
// whole is set, and otherwise yields its first 10.
std::error_code read_regular_file(const std::string& dir, const std::string& rel, size_t max, bool whole,
                                  std::string& out) {
  out.clear();
  Fd cur(::openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return errno_code();
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part comes from a leading, doubled or trailing slash, so an absolute rel is refused
    // here, as is one that climbs with "..".
    if (part.empty() || part == "..") return std::make_error_code(std::errc::invalid_argument);
    bool last = slash == std::string::npos;
    // Without O_NONBLOCK, opening a pipe would wait for a writer; with it the open returns and the
    // type check below refuses the pipe.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    Fd next(::openat(cur.fd, part.c_str(), flags));
    if (next.fd < 0) return errno_code();
    // The folder just left moves into next, which closes it at the end of this turn.
    std::swap(cur.fd, next.fd);
    if (last) break;
    start = slash + 1;
  }
  struct stat st;
  if (::fstat(cur.fd, &st) != 0) return errno_code();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  if (whole && static_cast<uint64_t>(st.st_size) > max) return std::make_error_code(std::errc::file_too_large);
  std::string buf;
  buf.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(cur.fd, buf.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew past the bound while being read is refused too.
  if (whole && got == max) {
    char extra;
    ssize_t n = ::read(cur.fd, &extra, 1);
    if (n > 0) return std::make_error_code(std::errc::file_too_large);
  }
  buf.resize(got);
  out = std::move(buf);
  return {};
}

}  // namespace kr::platform
