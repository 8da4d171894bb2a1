// A drive that never answers: a FUSE file system mounted by the test whose
// server never replies, so that every call on it waits (as on a share whose
// server went away) until the test lets it go. Needs /dev/fuse and root.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kr::test {

struct SilentDrive {
  std::filesystem::path at;
  int fd = -1;
  bool ok = false;
  explicit SilentDrive(std::filesystem::path p) : at(std::move(p)) {
    std::filesystem::create_directories(at);
    fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    ok = ::mount("kestrune-silent", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  SilentDrive(const SilentDrive&) = delete;
  SilentDrive& operator=(const SilentDrive&) = delete;
  // Closing the device aborts the connection: every waiting call fails.
  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentDrive() {
    let_go();
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

}  // namespace kr::test
