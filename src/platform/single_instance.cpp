/*
 * Passes one line of text from a later start to the running program over a Unix socket and brings
 * one line back. The listening side binds the socket in start and serves it on a thread, which
 * waits on both the socket and a stop pipe; the asking side connects, sends and reads until its
 * deadline. Both get their address from address_of, and the folder handle behind it must stay open
 * until bind or connect is done, because the address may lead through it. The destructor wakes the
 * thread through the pipe and joins it before closing the descriptors it uses.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kr::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A socket address for path. A path too long for sun_path is reached through
// a handle of its folder (/proc/self/fd/N/name), which `folder` keeps open.
std::optional<sockaddr_un> address_of(const std::string& path, int& folder) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = path;
  // The comparison leaves room for the final NUL. A longer path ending in /instance.sock becomes,
  // with folder handle 7, "/proc/self/fd/7/instance.sock", 29 bytes however deep the folder lies.
  if (name.size() >= sizeof(a.sun_path)) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.substr(slash + 1);
    if (name.size() >= sizeof(a.sun_path)) return std::nullopt;
  }
  std::memcpy(a.sun_path, name.c_str(), name.size() + 1);
  return a;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to the first line feed (at most 4 KiB) before the deadline.
std::expected<std::string, std::error_code> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buffer[512];
  while (line.size() < 4096) {
    // The time left is worked out anew each round, so a peer that sends a byte at a time cannot
    // stretch the deadline. Less than a whole millisecond rounds to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // When the peer closes before a line feed, what has arrived so far is the line, even if it is
    // empty.
    if (n == 0) break;
    line.append(buffer, static_cast<size_t>(n));
    if (size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return line;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error here; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

InstanceListener::~InstanceListener() {
  // The thread is joinable only after a successful start. The join may have to wait for a caller
  // being served, as the stop pipe is looked at only between callers.
  if (thread_.joinable()) {
    char one = 1;
    (void)!::write(stop_[1], &one, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::error_code InstanceListener::start(const std::string& path, InstanceAnswer answer) {
  Fd folder;
  auto address = address_of(path, folder.fd);
  if (!address) return std::make_error_code(std::errc::filename_too_long);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return last_error();
  (void)::unlink(address->sun_path);
  // bind fails when the path already exists, which is why the old socket file is unlinked first.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd_, 8) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    return last_error();
  // Set before the thread starts, because serve reads it without a lock.
  answer_ = std::move(answer);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void InstanceListener::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so that callers still in the queue do not delay the end.
    if (p[1].revents) return;
    Fd caller{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (caller.fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so the caller cannot make it up. Another user's
    // connection is closed without an answer.
    if (::getsockopt(caller.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) continue;
    auto request = read_line(caller.fd, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (!request) continue;
    (void)write_all(caller.fd, answer_(*request) + "\n");
  }
}

std::expected<std::string, std::error_code> ask_instance(const std::string& path, const std::string& request,
                                                         std::chrono::milliseconds timeout) {
  // Fixed before connecting, so time spent connecting and sending is taken off the time left for
  // the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Fd folder;
  auto address = address_of(path, folder.fd);
  if (!address) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(last_error());
  int r;
  do r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(last_error());
  if (!write_all(s.fd, request + "\n")) return std::unexpected(last_error());
  return read_line(s.fd, deadline);
}

}  // namespace kr::platform
