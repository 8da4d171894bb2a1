/*
 * A child process is spawned with its output and error on pipes, which the calling thread drains
 * while a second thread feeds the input, so that neither side stalls on a full pipe. The main loop
 * alternates short waits for output with a check whether the child has ended, and kills its whole
 * process group at the time limit. What remains in the pipes is then collected, the feeding thread
 * stopped and the exit status decoded. Small helpers look up environment variables and search
 * PATH.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "common/error.h"

extern char** environ;

namespace kr::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The argument is for calls such as posix_spawnp, which return their error instead of setting
// errno.
std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Can be called early, since the parent has to close some pipe ends long before the scope ends.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends close on exec; the child keeps only the copies made by dup2, which do not carry the
// flag.
std::error_code make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno_code();
  r.fd = p[0];
  w.fd = p[1];
  return {};
}

// Inherited entries that spec.env names are dropped before its own are added, so an override does
// not leave two entries of one name. An empty value still sets the variable, as "NAME=".
std::vector<std::string> environment(const ProcessSpec& spec) {
  std::set<std::string> overridden;
  for (const auto& [k, v] : spec.env) overridden.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!overridden.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The null at the end marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Feeds the child's standard input without ever blocking for good: the fd is
// non-blocking and the loop gives up once told to stop.
void feed(int fd, const std::string& input, const std::atomic<bool>& stop) {
  // With SIGPIPE blocked in this thread, writing to a child that closed its input fails with EPIPE
  // instead of ending the program.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  size_t done = 0;
  while (done < input.size() && !stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    // Wakes at least every 50 ms to look at stop, even if the child never reads.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;  // EPIPE: the child stopped reading
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::expected<ProcessResult, std::error_code> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto ec = make_pipe(out_r, out_w)) return std::unexpected(ec);
  if (auto ec = make_pipe(err_r, err_w)) return std::unexpected(ec);
  if (spec.input)
    if (auto ec = make_pipe(in_r, in_w)) return std::unexpected(ec);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without input the child reads end of file at once, rather than from this program's own
  // standard input.
  if (spec.input)
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  // A session of its own: no controlling terminal to prompt on, and one
  // process group to kill at the time limit.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so the child gets an empty mask and the default
  // action for these two.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGIO);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = spec.argv, env = environment(spec);
  auto argp = pointers(args), envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_code(rc));
  // While the parent held these write ends, the output pipes would never reach end of file; while
  // it held in_r, the feeder would get no EPIPE.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  std::atomic<bool> stop{false};
  std::thread writer;
  if (spec.input) {
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    try {
      writer = std::thread([&] {
        feed(in_w.fd, *spec.input, stop);
        // Closing the pipe is what tells the child that its input is complete.
        in_w.reset();
      });
    } catch (const std::system_error&) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fatal("cannot start the thread that feeds a child process");
    }
  }

  ProcessResult result;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout) deadline = Clock::now() + *spec.timeout;
  int status = 0;
  bool exited = false;
  char buf[65536];
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::error_code wait_error;

  // With WNOHANG a result of 0 means the child still runs. A failed wait also ends the loop, as
  // there is nothing left to wait for, and its error is returned at the end.
  auto reap = [&](int flags) {
    pid_t r;
    do r = ::waitpid(pid, &status, flags);
    while (r < 0 && errno == EINTR);
    if (r < 0) wait_error = errno_code();
    if (r == pid || r < 0) exited = true;
  };

  while (!exited) {
    bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    // A bound is needed even without a deadline: a process the child left behind can hold the
    // pipes open, so the child's end need not wake poll.
    int wait_ms = 50;
    if (deadline) {
      // Rounded down to whole milliseconds, so less than one left counts as expired; with 20 left
      // the wait is 20, not 50.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        // A blocking wait, so that the killed child is reaped and status is set.
        reap(0);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    if (open) {
      int r = ::poll(fds, 2, wait_ms);
      if (r < 0 && errno != EINTR) {
        wait_error = errno_code();
        ::kill(-pid, SIGKILL);
        reap(0);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // POLLHUP may come without POLLIN, and has to lead to a read that finds end of file, or
        // poll would return at once again and again.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          // Discarded output is still read, as the child would otherwise block on a full pipe.
          if (!spec.discard_output) sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // poll ignores negative descriptors, so the other stream can go on alone.
          fds[i].fd = -1;  // closed below with its Fd
        }
      }
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
    reap(WNOHANG);
  }

  // Output still in the pipes after the child ended: take what is there now,
  // without waiting on anything the child may have left running.
  for (int i = 0; i < 2 && !result.timed_out; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
    ssize_t n;
    // Ends at end of file or, when another process still holds the pipe, as soon as it is empty.
    while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0)
      if (!spec.discard_output) sinks[i]->append(buf, static_cast<size_t>(n));
  }
  // Set before the join, or the feeder could poll on for input that nobody reads.
  stop = true;
  if (writer.joinable()) writer.join();
  if (wait_error) return std::unexpected(wait_error);
  // A child killed at the time limit normally shows both timed_out and the signal.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and returned without checking that it exists.
  if (name.find('/') != std::string::npos) return name;
  std::string path = env_value("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  // Runs up to and including the size, so that "/bin:" also yields its empty last entry, which
  // stands for the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace kr::platform
