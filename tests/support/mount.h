// File systems mounted for one test, unmounted when it ends. Mounting needs
// root (or a user namespace that allows it); a test that cannot mount skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kr::test {

class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() { unmount(); }

  // A small tmpfs at `at`: empty text when it is mounted, else why not.
  std::string tmpfs(const std::filesystem::path& at, const char* options = "size=16m") {
    return done(at, ::mount("kr-test", at.c_str(), "tmpfs", 0, options));
  }
  // `from` seen at `at` too.
  std::string bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    return done(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
  }
  bool unmount() {
    if (at_.empty()) return true;
    bool ok = ::umount2(at_.c_str(), MNT_DETACH) == 0;
    at_.clear();
    return ok;
  }

 private:
  std::string done(const std::filesystem::path& at, int rc) {
    if (rc != 0) return "cannot mount at " + at.string() + ": " + std::strerror(errno);
    at_ = at;
    return {};
  }
  std::filesystem::path at_;
};

}  // namespace kr::test
