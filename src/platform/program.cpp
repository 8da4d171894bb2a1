#include "platform/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace kr::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Closes every descriptor above 2 except keep. Only system calls: this runs
// between fork and exec.
void close_others(int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep < 3 ? 3 : keep + 1), ~0u, 0u) == 0) return;
  for (long fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

// Waits until the process behind pidfd (or, without one, pid) has ended, at
// most timeout_ms. Only system calls.
void wait_for_end(int pidfd, pid_t pid, int timeout_ms) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
    }
    return;
  }
  // No process handles on this kernel: ask whether the id still exists.
  for (int waited = 0; waited < timeout_ms && ::kill(pid, 0) == 0; waited += 50) {
    timespec t{0, 50'000'000};
    ::nanosleep(&t, nullptr);
  }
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

std::error_code start_after_exit(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::seconds wait) {
  if (::access(program.c_str(), X_OK) != 0) return errno_code();
  // Everything the children need is made before fork: after it, in a
  // threaded program, only system calls are safe.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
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
    close_others(pidfd);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
      ::dup2(null, 0);
      if (null > 2) ::close(null);
    }
    wait_for_end(pidfd, self, timeout_ms);
    ::execv(argv[0], argv.data());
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
