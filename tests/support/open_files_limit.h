// Sets this process's soft limit of open files while the guard lives.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace kr::test {

// Saves the process's RLIMIT_NOFILE pair on construction, changes only its soft half, and writes
// the saved pair back on destruction. A test should check ok() first, since a refused change
// leaves the old limit in force.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(uint64_t files) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    rlimit limited = before_;
    limited.rlim_cur = files;
    // A value above the hard limit is turned down before setrlimit is tried.
    ok_ = ok_ && files <= before_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &limited) == 0;
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

  bool ok() const { return ok_; }
  static uint64_t soft() {
    rlimit now{};
    return ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 0;
  }
  static uint64_t hard() {
    rlimit now{};
    return ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_max : 0;
  }

 private:
  rlimit before_{};
  bool ok_ = false;
};

}  // namespace kr::test
