#include "platform/lease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kr::platform {

namespace {

std::error_code os_error(int code) { return {code, std::generic_category()}; }

// The kernel signals the lease holder when its lease breaks; the default
// action of SIGIO would end the process. Ignoring it keeps the break visible
// through F_GETLEASE, which is how readers notice it.
void keep_lease_signal_harmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

}  // namespace

bool SystemLeaseFs::online_only(const std::string&) { return false; }

std::expected<LeaseFs::Handle, std::error_code> SystemLeaseFs::open(const std::string& path) {
  // O_NONBLOCK: a file under another program's write lease fails at once
  // instead of waiting for that program, and a FIFO does not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

std::expected<Lease, std::error_code> SystemLeaseFs::take_lease(Handle file) {
  keep_lease_signal_harmless();
  if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0) return Lease::Granted;
  switch (errno) {
    case EAGAIN:  // open for writing somewhere
      return Lease::Held;
    case EACCES:  // not the owner, and no right to lease others' files
    case EPERM:
    case EINVAL:  // file system without leases, or leases turned off
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
      return Lease::Unavailable;
    default:
      return std::unexpected(os_error(errno));
  }
}

bool SystemLeaseFs::lease_broken(Handle file) {
  // A pending break reads as F_UNLCK; so does a lease the system took back.
  // A failed query counts as broken: stopping early is the safe side.
  return ::fcntl(file, F_GETLEASE) != F_RDLCK;
}

std::expected<size_t, std::error_code> SystemLeaseFs::read(Handle file, std::span<uint8_t> into) {
  for (;;) {
    ssize_t n = ::read(file, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<FileStamp, std::error_code> SystemLeaseFs::stamp(Handle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return std::unexpected(os_error(errno));
  auto at = [](const struct timespec& t) {
    auto since_epoch = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  };
  return FileStamp{static_cast<uint64_t>(st.st_size), at(st.st_mtim), at(st.st_ctim)};
}

void SystemLeaseFs::close(Handle file) {
  // Without a lease this fails harmlessly. Releasing before closing matters
  // when a child forked elsewhere still shares the descriptor: the lease
  // would otherwise live on until that child execs or exits.
  ::fcntl(file, F_SETLEASE, F_UNLCK);
  ::close(file);
}

LeaseFs& system_lease_fs() {
  static SystemLeaseFs fs;
  return fs;
}

}  // namespace kr::platform
