// What the update tests share: a tiny HTTP server on 127.0.0.1 with fixed
// routes, a publisher key made for the test with files signed by it, and a
// program whose own file carries a valid signature.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/update/publisher.h"
#include "app/update/service.h"
#include "common/hex.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::test {

// One answer of the server; `before` runs when the request arrives.
struct Route {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::function<void()> before;
  // Instead of body: writes the body through `send` (false once the client
  // is gone). The answer names no length unless `headers` does, and ends
  // when this returns.
  std::function<void(const std::function<bool(std::string_view)>& send)> stream = {};
};

class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    std::string path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r{404, "not found", {}, {}};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.before) r.before();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const std::string& h : r.headers) out += h + "\r\n";
    out += "\r\n" + r.body;
    auto send = [c](std::string_view bytes) {
      for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    };
    if (send(out) && r.stream) r.stream(send);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

struct Publisher {
  update::PublisherKey pk{};
  std::array<uint8_t, 64> sk{};
  Publisher() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string sign(const std::string& bytes) const {
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string sig(64, '\0');
    crypto_sign_ed25519ph_final_create(&st, reinterpret_cast<uint8_t*>(sig.data()), nullptr, sk.data());
    return sig;
  }
};

inline std::string sha256_hex(const std::string& bytes) {
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return to_hex(d);
}

// A signed "running program" in a temporary folder and a Program for it.
struct UpdateFixture {
  TempDir dir;
  Publisher publisher;
  EnvGuard feed_var{"KESTRUNE_UPDATE_URL"};

  std::string exe() const { return (dir / "bin/kestrune").string(); }
  std::string download_dir() const { return (dir / "cache/Kestrune update").string(); }

  UpdateFixture() {
    std::string program = "the running program";
    write_text(exe(), program);
    write_text(exe() + ".sig", publisher.sign(program));
  }

  update::Program program() const {
    update::Program p;
    p.version = "0.1.1";
    p.publisher = publisher.pk;
    p.executable = exe();
    p.download_dir = download_dir();
    return p;
  }
};

}  // namespace kr::test
