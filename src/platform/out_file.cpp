/*
 * Does its file work mostly relative to open folder descriptors, so a folder renamed or swapped
 * after it was opened cannot redirect a later step. A caller walks down to a Dir once, then
 * creates or continues an OutFile in it, writes, sets the time, closes, and renames the result
 * into place. OutFile tracks where the next write goes and how far the file reaches on disk; the
 * two drift apart when zero blocks are skipped, and extend() brings them together again.
 */
#include "platform/out_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>

namespace kr::platform {

namespace {
// Reads errno at the moment of the call, so it has to run before a cleanup such as ::close, which
// may overwrite it.
std::error_code err() { return {errno, std::generic_category()}; }

// Leaves -1 behind, so a second call does nothing instead of closing a number the system has since
// given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Repeats an open that a signal interrupted, and adds O_CLOEXEC so that a program started
// meanwhile does not inherit the descriptor.
int open_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

Dir::~Dir() { close_fd(fd_); }

Dir& Dir::operator=(Dir&& o) noexcept {
  // Without this test a self-move would close the folder and end with fd_ at -1.
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Each name is opened relative to the folder before it, which is closed once the next one is open:
// "/dest" with {"a", "b"} opens /dest, then a inside it, then b inside that. out changes only on
// success; folders made before a failure stay.
std::error_code open_dir_beneath(const std::string& base, std::span<const std::string> names, bool create, Dir& out) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(base.empty() ? "." : base, ec);
    if (ec) return ec;
  }
  int fd = open_retry(AT_FDCWD, base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return err();
  for (const std::string& name : names) {
    // A name must be one component: with a slash the kernel would walk several folders while
    // O_NOFOLLOW guards only the last, and ".." would climb back out of base.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      ::close(fd);
      return std::make_error_code(std::errc::invalid_argument);
    }
    int next = open_retry(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the name in between. The second open then decides, and
      // refuses a link or a plain file just as the first would.
      if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        auto e = err();
        ::close(fd);
        return e;
      }
      next = open_retry(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (next < 0) {
      auto e = err();
      // Opening a link with these flags can report either error, so a second look at the name
      // settles which one to return. If that look fails, the error of the open stands.
      if (e == std::errc::not_a_directory || e == std::errc::too_many_symbolic_link_levels) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          e = S_ISLNK(st.st_mode) ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                                  : std::make_error_code(std::errc::not_a_directory);
      }
      ::close(fd);
      return e;
    }
    ::close(fd);
    fd = next;
  }
  // Closes the folder that out held until now, before its descriptor is overwritten.
  out = Dir();
  out.fd_ = fd;
  return {};
}

// A failure also leaves kind at Missing, so the returned code has to be checked first.
std::error_code name_kind_at(const Dir& dir, const std::string& name, NameKind& kind) {
  NameInfo info;
  std::error_code ec = name_info_at(dir, name, info);
  kind = info.kind;
  return ec;
}

namespace {
NameInfo info_of(const struct stat& st) {
  NameInfo info;
  info.kind = S_ISREG(st.st_mode)   ? NameKind::File
              : S_ISDIR(st.st_mode) ? NameKind::Folder
              : S_ISLNK(st.st_mode) ? NameKind::Link
                                    : NameKind::Other;
  info.size = static_cast<int64_t>(st.st_size);
  // Joins both parts into one count: 2 s and 5 ns give 2000000005.
  info.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return info;
}

std::error_code info_at(int dirfd, const char* name, NameInfo& info) {
  info = NameInfo{};
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is an answer, not an error: the call succeeds with kind Missing and zeros. ENOTDIR
    // belongs here because nothing can exist below something that is not a folder.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return err();
  }
  info = info_of(st);
  return {};
}
}  // namespace

std::error_code name_info_at(const Dir& dir, const std::string& name, NameInfo& info) {
  return info_at(dir.fd(), name.c_str(), info);
}

std::error_code path_info(const std::string& path, NameInfo& info) { return info_at(AT_FDCWD, path.c_str(), info); }

// Folders and FIFOs can open here too, so the caller looks at info.kind. info is taken from the
// descriptor, not the name, and so describes the very file that will be read.
std::error_code open_read_at(const Dir& dir, const std::string& name, int& fd, NameInfo& info) {
  fd = open_retry(dir.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return err();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto e = err();
    close_fd(fd);
    return e;
  }
  info = info_of(st);
  return {};
}

// pread may deliver less than asked, so the rest is requested until the span is full or the file
// ends: 4 of 10 bytes at offset 100 lead to a request for 6 at 104. An error part way drops the
// count of bytes already read.
std::expected<size_t, std::error_code> read_at(int fd, uint64_t offset, std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(err());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Even a dropped file gets the size of its skipped zeros, but an error is lost here. After close()
// fd_ is -1 and nothing is left to do.
OutFile::~OutFile() {
  if (fd_ >= 0) (void)extend();
  close_fd(fd_);
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is finished while its own pos_, end_ and descriptor are still in place;
    // the next lines overwrite them.
    if (fd_ >= 0) (void)extend();
    close_fd(fd_);
    fd_ = o.fd_;
    pos_ = o.pos_;
    end_ = o.end_;
    o.fd_ = -1;
  }
  return *this;
}

// out is replaced only once the open succeeded. The fresh OutFile has both positions at 0, which
// matches the emptied file.
std::error_code OutFile::create(const std::string& path, OutFile& out) {
  int fd = open_retry(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) return err();
  out = OutFile();
  out.fd_ = fd;
  return {};
}

// O_EXCL makes the check and the creation one step, and it fails on a link at the name even when
// that link leads nowhere.
std::error_code OutFile::create_new_at(const Dir& dir, const std::string& name, OutFile& out) {
  int fd = open_retry(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return err();
  out = OutFile();
  out.fd_ = fd;
  return {};
}

// With 10000 bytes on disk and keep at 8192, the last 1808 are cut and writing goes on at 8192.
// The cut also matters for holes: old data left there would show through blocks that write()
// skips. A file shorter than keep is lengthened with zeros.
std::error_code OutFile::continue_at(const Dir& dir, const std::string& name, uint64_t keep, OutFile& out) {
  // O_NONBLOCK makes the open of a FIFO without a reader fail at once instead of waiting for one.
  int fd = open_retry(dir.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err();
  struct stat st;
  std::error_code ec;
  if (::fstat(fd, &st) != 0) ec = err();
  else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::invalid_argument);
  else if (::ftruncate(fd, static_cast<off_t>(keep)) != 0)
    ec = err();
  if (ec) {
    close_fd(fd);
    return ec;
  }
  // Writes block as usual from here.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out = OutFile();
  out.fd_ = fd;
  out.pos_ = keep;
  out.end_ = keep;
  return {};
}


namespace {
// The unit of holes: the page and block size of the common file systems. A
// file system with bigger blocks fills a skipped part of one with zeros.
constexpr size_t kHoleBlock = 4096;

// p must have kHoleBlock readable bytes; write() checks that before it calls.
bool all_zero(const uint8_t* p) {
  static constexpr uint8_t zeros[kHoleBlock] = {};
  return std::memcmp(p, zeros, kHoleBlock) == 0;
}
}  // namespace

// pwrite takes the position explicitly, so skipped blocks need no seek. end_ moves only after all
// n bytes are out; a failure may leave some of them on disk uncounted.
std::error_code OutFile::put(const uint8_t* data, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return err();
    }
    done += static_cast<size_t>(w);
  }
  end_ = std::max(end_, at + n);
  return {};
}

// Walks in steps that end on block boundaries of the file, not of the span, and gathers data from
// run to k until a zero block forces it out. With pos_ at 4000, 9000 bytes and only the file's
// block 4096 to 8191 zero, it puts 96 bytes at 4000, skips 4096, then puts the last 4808 at 8192
// and ends with pos_ at 13000.
std::error_code OutFile::write(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  const uint64_t base = pos_;
  size_t run = 0;  // start of the data not written yet
  size_t k = 0;
  while (k < n) {
    const size_t to_boundary = kHoleBlock - static_cast<size_t>((base + k) % kHoleBlock);
    // to_boundary equals kHoleBlock only exactly on a boundary. A whole block must also remain in
    // this span, so a zero block split over two calls is written as data.
    if (to_boundary == kHoleBlock && n - k >= kHoleBlock && all_zero(p + k)) {
      if (k > run)
        if (std::error_code ec = put(p + run, k - run, base + run)) return ec;
      k += kHoleBlock;
      run = k;
      continue;
    }
    k += std::min(to_boundary, n - k);
  }
  if (n > run)
    if (std::error_code ec = put(p + run, n - run, base + run)) return ec;
  // Reached only when every piece was written. After a failure pos_ still names the start of this
  // call, though end_ may already lie further on.
  pos_ = base + n;
  return {};
}

// Lengthens the file without writing data: with end_ at 4096 and one skipped block after it, pos_
// is 8192 and so becomes the size. When the last bytes were real data there is nothing to do.
std::error_code OutFile::extend() {
  if (pos_ <= end_) return {};
  if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) return err();
  end_ = pos_;
  return {};
}

std::error_code OutFile::set_modified_ns(int64_t ns) {
  // Setting the size moves the last-write time: it comes first.
  if (std::error_code ec = extend()) return ec;
  // futimens expects the access time first, then the last-write time.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Reverses the joining done in info_of: 2000000005 becomes 2 s and 5 ns.
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  if (::futimens(fd_, times) != 0) return err();
  return {};
}

// The size is set while the descriptor is open, and fd_ is cleared before ::close so that the
// destructor cannot close the same number again. If both steps fail, the size error is returned. A
// file already closed or moved from gives success.
std::error_code OutFile::close() {
  std::error_code sized = fd_ >= 0 ? extend() : std::error_code{};
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && !sized) return err();
  return sized;
}

// The replacement is one step: whoever opens `to` gets either the old file or the new one.
std::error_code rename_at(const Dir& dir, const std::string& from, const std::string& to) {
  if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) != 0) return err();
  return {};
}

std::error_code rename_no_replace_at(const Dir& dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0) return err();
  return {};
}

std::error_code exchange_at(const Dir& dir, const std::string& a, const std::string& b) {
  if (::renameat2(dir.fd(), a.c_str(), dir.fd(), b.c_str(), RENAME_EXCHANGE) != 0) return err();
  return {};
}

std::error_code list_names_at(const Dir& dir, std::vector<std::string>& names) {
  names.clear();
  // A descriptor of its own: the listing moves it and closedir closes it.
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err();
  DIR* d = ::fdopendir(fd);
  if (!d) {
    std::error_code e = err();
    ::close(fd);
    return e;
  }
  std::error_code failed;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failed = err();
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // An incomplete listing is never handed out as if it were the whole folder.
  if (failed) names.clear();
  return failed;
}

// The pieces are views into one 64 KiB buffer that the next read overwrites, so sink must copy
// what it keeps. An error can come after some pieces were delivered, and an empty file never calls
// sink.
std::error_code read_file_at(const Dir& dir, const std::string& name,
                             const std::function<void(std::span<const uint8_t>)>& sink) {
  // Non-blocking, so that a FIFO put at the name never holds the open.
  int fd = open_retry(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err();
  struct stat st;
  std::error_code refused;
  if (::fstat(fd, &st) != 0) refused = err();
  else if (!S_ISREG(st.st_mode)) refused = std::make_error_code(std::errc::invalid_argument);
  if (refused) {
    ::close(fd);
    return refused;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code e = err();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    sink(std::span<const uint8_t>(buf.data(), size_t(n)));
  }
  ::close(fd);
  return {};
}

// Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
std::error_code remove_at(const Dir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return err();
  return {};
}

// Both folders must lie on one file system: a rename moves no data and fails with
// cross_device_link otherwise.
std::error_code rename_no_replace_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                                     const std::string& to) {
  if (::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0) return err();
  return {};
}

std::error_code rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir, const std::string& to) {
  if (::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) != 0) return err();
  return {};
}

// Flag 0 keeps linkat from following a link at `from`; the link itself would get the second name.
std::error_code link_at(const Dir& from_dir, const std::string& from, const Dir& to_dir, const std::string& to) {
  if (::linkat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), 0) != 0) return err();
  return {};
}

std::error_code keep_attributes_at(const Dir& dir, const std::string& from, const std::string& to) {
  // `from` is looked at by name, never opened: a file this user may not
  // read still gives its bits and attributes.
  struct stat st;
  if (::fstatat(dir.fd(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Bits and attributes all go through this descriptor, so they land on one file even if the name
  // `to` changes hands meanwhile.
  int dst = open_retry(dir.fd(), to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (dst < 0) return err();
  std::error_code failed;
  struct stat dt;
  if (::fstat(dst, &dt) != 0) failed = err();
  else if (!S_ISREG(dt.st_mode)) failed = std::make_error_code(std::errc::invalid_argument);
  // A version from another computer never gains a set-id bit here.
  else if ((dt.st_mode & 07777) != (st.st_mode & 0777) && ::fchmod(dst, st.st_mode & 0777) != 0) failed = err();
  // The attributes are kept as far as the file system has them (none
  // there, or one it refuses, leaves the others); the bits always are.
  // They are read through the folder's descriptor, the name's link (if one
  // took its place) not followed.
  const std::string at = "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + from;
  // ERANGE means the list did not fit: the buffer grows fourfold, 4096 to 16384 and so on, and the
  // call is repeated. Any other failure leaves n negative and the copying loop idle.
  std::vector<char> names(4096);
  ssize_t n = -1;
  while (!failed && (n = ::llistxattr(at.c_str(), names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 4);
  std::vector<char> value(4096);
  // The list is names in a row, each closed by a zero byte: for "user.a" and "user.bc" i goes 0,
  // 7, 15, and 15 equals n.
  for (ssize_t i = 0; !failed && n > 0 && i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
    const char* name = names.data() + i;
    // Only the user's own: the others belong to the system and its
    // security modules, and the file system sets them itself.
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t len;
    while ((len = ::lgetxattr(at.c_str(), name, value.data(), value.size())) < 0 && errno == ERANGE)
      value.resize(value.size() * 4);
    if (len >= 0) (void)::fsetxattr(dst, name, value.data(), static_cast<size_t>(len), 0);
  }
  ::close(dst);
  return failed;
}

std::error_code remove_dir_at(const Dir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return err();
  return {};
}

std::error_code remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return err();
  return {};
}

// stat follows a link at the end of the path, unlike path_info. ns is left alone on failure.
std::error_code modified_ns(const std::string& path, int64_t& ns) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err();
  ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {};
}

}  // namespace kr::platform
