// A proxy on 127.0.0.1 between a storage client and a storage server that
// behaves as networks on the move do: a captive portal that answers every
// request itself (200 with a sign-in page, or a 302 to one), a link of
// limited rate, and one that cuts each connection after it has been open for
// a while. Each connection is served on a thread of its own that looks at
// its sockets at least every 100 ms; the destructor cuts every connection and
// joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kr::test {

class MisbehavingProxy {
 public:
  enum class Mode { Pass, Portal200, Portal302 };

  // `upstream`: "http://127.0.0.1:PORT".
  explicit MisbehavingProxy(const std::string& upstream) {
    const size_t colon = upstream.rfind(':');
    upstream_port_ = std::atoi(upstream.c_str() + colon + 1);
    listen_fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MisbehavingProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
  }
  MisbehavingProxy(const MisbehavingProxy&) = delete;
  MisbehavingProxy& operator=(const MisbehavingProxy&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Cuts every open connection, as a network that changes does.
  void set_mode(Mode mode) {
    mode_ = mode;
    ++generation_;
  }
  // Bytes a second toward the server on each connection; 0 for no limit.
  void set_rate(uint64_t bytes_per_second) { rate_ = bytes_per_second; }
  // Each connection is cut once it has been open this long; 0 for never.
  void set_cut_after(std::chrono::milliseconds age) { cut_after_ms_ = age.count(); }
  // Bytes carried toward the server so far.
  uint64_t bytes_up() const { return bytes_up_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(m_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int client) {
    const Mode mode = mode_;
    if (mode != Mode::Pass) return answer_as_portal(client, mode);
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    relay(client, server);
    ::close(server);
  }

  bool cut(uint64_t generation, std::chrono::steady_clock::time_point opened) const {
    if (stopping_ || generation != generation_) return true;
    const int64_t age = cut_after_ms_;
    return age > 0 && std::chrono::steady_clock::now() - opened >= std::chrono::milliseconds(age);
  }

  void relay(int client, int server) {
    const uint64_t generation = generation_;
    const auto opened = std::chrono::steady_clock::now();
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (cut(generation, opened)) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        pace(static_cast<uint64_t>(n));
        if (cut(generation, opened)) break;
        if (::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    // A reset, as a dropped link leaves the client.
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // Holds the bytes back until the rate allows them.
  void pace(uint64_t n) {
    const uint64_t rate = rate_;
    bytes_up_ += n;
    if (rate == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
  }

  // Reads the request (head, and a body of its Content-Length) and answers it
  // as a captive portal does.
  void answer_as_portal(int client, Mode mode) {
    std::string in;
    char buf[16384];
    size_t end = std::string::npos, body = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        for (const char* name : {"Content-Length: ", "content-length: "})
          if (auto at = in.find(name); at != std::string::npos && at < end) body = std::stoul(in.substr(at + 16));
      }
      if (end != std::string::npos && in.size() >= end + 4 + body) break;
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const bool head = in.starts_with("HEAD ");
    const std::string page = "<!DOCTYPE html><html><body><h1>Welcome aboard</h1>Sign in to use the Wi-Fi</body></html>";
    std::string out;
    if (mode == Mode::Portal302) {
      out = "HTTP/1.1 302 Found\r\nLocation: http://portal.invalid/login\r\nContent-Length: 0\r\n";
    } else {
      out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (mode == Mode::Portal200 && !head) out += page;
    (void)::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(client, SHUT_WR);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> rate_{0};
  std::atomic<int64_t> cut_after_ms_{0};
  std::atomic<uint64_t> bytes_up_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> threads_;
};

}  // namespace kr::test
