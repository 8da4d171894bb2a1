#include "platform/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

namespace kr::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Closes every descriptor above 2 except the two kept (-1: none). Only
// system calls: this runs between fork and exec.
void close_others(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned from = 3;
  bool ranged = true;
  for (int keep : {keep_a, keep_b}) {
    if (keep < static_cast<int>(from)) continue;
    if (keep > static_cast<int>(from) && ::syscall(SYS_close_range, from, static_cast<unsigned>(keep - 1), 0u) != 0)
      ranged = false;
    from = static_cast<unsigned>(keep) + 1;
  }
  if (::syscall(SYS_close_range, from, ~0u, 0u) != 0) ranged = false;
  if (ranged) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (long fd = 3; fd < max; ++fd)
    if (fd != keep_a && fd != keep_b) ::close(static_cast<int>(fd));
}

// Waits until the process behind pidfd (or, without one, pid) has ended, at
// most timeout_ms; whether it has. Only system calls.
bool wait_for_end(int pidfd, pid_t pid, int timeout_ms) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n = 0;
    while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
  }
  // No process handles on this kernel: ask whether the id still exists.
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    timespec t{0, 50'000'000};
    ::nanosleep(&t, nullptr);
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::expected<std::string, std::error_code> own_executable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno_code());
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

SealedFile& SealedFile::operator=(SealedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SealedFile, std::error_code> sealed_copy(const std::string& path, uint64_t max,
                                                       const std::function<void(std::span<const uint8_t>)>& each) {
  const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_code());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  SealedFile copy(::memfd_create("kestrune installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.fd() < 0) return std::unexpected(errno_code());
  std::vector<uint8_t> buf(65'536);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code());
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(n));
    for (size_t off = 0; off < piece.size();) {
      ssize_t w = ::write(copy.fd(), piece.data() + off, piece.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(w < 0 ? errno_code() : std::make_error_code(std::errc::io_error));
      off += static_cast<size_t>(w);
    }
    each(piece);
  }
  if (::fchmod(copy.fd(), 0700) != 0) return std::unexpected(errno_code());
  if (::fcntl(copy.fd(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
    return std::unexpected(errno_code());
  return copy;
}

std::error_code start_after_exit(int program_fd, const std::string& name, const std::vector<std::string>& args,
                                 std::chrono::seconds wait) {
  if (::faccessat(program_fd, "", X_OK, AT_EMPTY_PATH) != 0) return errno_code();
  // Everything the children need is made before fork: after it, in a
  // threaded program, only system calls are safe.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t self = ::getpid();
  const int timeout_ms = static_cast<int>(wait.count() * 1000);
  // A handle on this process that the grandchild can wait on even though it
  // is not our parent's child (close-on-exec, so the installer never has it).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));

  pid_t child = ::fork();
  if (child < 0) {
    std::error_code ec = errno_code();
    if (pidfd >= 0) ::close(pidfd);
    return ec;
  }
  if (child == 0) {
    if (::setsid() < 0) ::_exit(1);
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The grandchild: the installer must not inherit our ignored or blocked
    // signals (exec keeps both), our descriptors or our input.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_others(pidfd, program_fd);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
      ::dup2(null, 0);
      if (null > 2) ::close(null);
    }
    // Never beside the old program: one that outlives the wait keeps the
    // update for a later quit.
    if (!wait_for_end(pidfd, self, timeout_ms)) ::_exit(0);
    // A script's interpreter reads the program through its descriptor, so
    // that one stays open across exec.
    ::fcntl(program_fd, F_SETFD, 0);
    ::execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno_code();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {};
}

std::error_code make_owner_executable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (::fchmod(fd, 0700) != 0) ec = errno_code();
  ::close(fd);
  return ec;
}

}  // namespace kr::platform
