/*
 * Watches folders through three descriptors polled together: the inotify queue, a stop eventfd and
 * a wake eventfd. open_inotify creates them and hands them to a SystemInotify, which closes them
 * at its end. Watches decide what the kernel queues, wait drains one buffer of it and decodes it
 * through kBits, and stop and wake reach a waiting thread by writing to their eventfd alone.
 * Listing a folder uses a descriptor of its own and touches none of this.
 */
#include "platform/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kr::platform {
namespace {

// Reads errno as it stands, so it has to run before any cleanup call such as close, which may
// overwrite it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// IN_CLOSE_WRITE as well as IN_MODIFY: a file written through a memory
// mapping reports no write, only its close. IN_EXCL_UNLINK: an unlinked file
// that stays open reports nothing more.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// The order in which the bits of one record are turned into changes.
constexpr struct {
  uint32_t bit;
  Change change;
} kBits[] = {
    {IN_Q_OVERFLOW, Change::Overflow},   {IN_DELETE_SELF, Change::SelfDeleted}, {IN_MOVE_SELF, Change::SelfMoved},
    {IN_UNMOUNT, Change::Unmounted},     {IN_CREATE, Change::Created},          {IN_DELETE, Change::Deleted},
    {IN_MOVED_FROM, Change::MovedFrom},  {IN_MOVED_TO, Change::MovedTo},        {IN_MODIFY, Change::Modified},
    {IN_CLOSE_WRITE, Change::Modified},  {IN_ATTRIB, Change::Attributes},       {IN_IGNORED, Change::Ignored},
};

// Large enough for thousands of records per read; allocated once.
constexpr size_t kBufferSize = 256 * 1024;

// Owns the three descriptors and one read buffer. The buffer has no lock, so only one thread at a
// time may be in wait.
class SystemInotify : public Inotify {
 public:
  SystemInotify(int fd, int stop_fd, int wake_fd)
      : fd_(fd), stop_fd_(stop_fd), wake_fd_(wake_fd), buffer_(new char[kBufferSize]) {}
  ~SystemInotify() override {
    ::close(fd_);
    ::close(stop_fd_);
    ::close(wake_fd_);
  }

  std::expected<int, std::error_code> add_watch(const std::string& dir) override {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno_code());
    return wd;
  }

  void remove_watch(int watch) override { ::inotify_rm_watch(fd_, watch); }

  std::expected<Wakeup, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout) override {
    Wakeup wakeup;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // poll takes an int and reads a negative one as no limit, so a timeout of -5 ms becomes 0 and
    // one of 3,000,000,000 ms becomes 2,147,483,647.
    const int ms = timeout ? static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT32_MAX)) : -1;
    for (;;) {
      int n = ::poll(fds, 3, ms);
      if (n == 0) return wakeup;
      if (n > 0) break;
      if (errno != EINTR) return std::unexpected(errno_code());
    }
    // The stop switch is never reset: every later wait ends at once too.
    if (fds[1].revents != 0) {
      // Tested before the other two, so a stop wins over pending records and wakes, which stay
      // unread.
      wakeup.stopped = true;
      return wakeup;
    }
    if (fds[2].revents != 0) {
      uint64_t count;
      // Reading sets the counter back to zero; otherwise every later poll would return at once.
      // Several wakes before this read count as one.
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      if (fds[0].revents == 0) return wakeup;
    }
    ssize_t got;
    do {
      got = ::read(fd_, buffer_.get(), kBufferSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // The queue is non-blocking, so finding it empty gives a Wakeup without records, not an
      // error.
      if (errno == EAGAIN) return wakeup;
      return std::unexpected(errno_code());
    }
    // Records vary in length: a 16-byte header, then ev.len bytes of name. "made" is padded to 16
    // bytes, so the next record starts 32 bytes on.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event ev;
      std::memcpy(&ev, buffer_.get() + at, sizeof ev);
      const char* name = buffer_.get() + at + sizeof ev;
      // The name is NUL-padded to an aligned length.
      std::string text(name, ::strnlen(name, ev.len));
      // Each matching bit gives a record of its own, in table order; a bit outside the table, such
      // as IN_ISDIR, gives none.
      for (const auto& b : kBits) {
        if ((ev.mask & b.bit) == 0) continue;
        wakeup.records.push_back({ev.wd, b.change, (ev.mask & IN_ISDIR) != 0, text});
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
    return wakeup;
  }

  void stop() override {
    uint64_t one = 1;
    // A full counter still leaves the eventfd readable, which is all a stop needs.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }

  void wake() override {
    uint64_t one = 1;
    // A write refused because the counter is full loses nothing: the eventfd is readable already.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  std::expected<std::vector<DirEntry>, std::error_code> list(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code());
    struct stat self;
    if (::fstat(fd, &self) != 0) {
      auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, and the
      // fstatat below may have left it set.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry{e->d_name, false};
      // Other types, links included, are no folders and need no stat. An entry that vanishes
      // before its stat is still listed, with is_dir false.
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          entry.is_dir = S_ISDIR(st.st_mode) && st.st_dev == self.st_dev;
      }
      out.push_back(std::move(entry));
    }
    std::error_code ec = errno != 0 ? errno_code() : std::error_code{};
    ::closedir(d);
    if (ec) return std::unexpected(ec);
    return out;
  }

 private:
  int fd_;
  int stop_fd_;
  int wake_fd_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

std::expected<std::unique_ptr<Inotify>, std::error_code> open_inotify() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Not tried after a failed stop_fd, so errno still holds that first failure.
  int wake_fd = stop_fd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0 || wake_fd < 0) {
    auto ec = errno_code();
    ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
    return std::unexpected(ec);
  }
  return std::make_unique<SystemInotify>(fd, stop_fd, wake_fd);
}

}  // namespace kr::platform
