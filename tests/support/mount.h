// File systems mounted for one test, unmounted when it ends. Mounting needs
// root (or a user namespace that allows it); a test that cannot mount skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kr::test {

class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() { unmount(); }

  // A small tmpfs at `at`: empty text when it is mounted, else why not.
  std::string tmpfs(const std::filesystem::path& at, const std::string& options = "size=16m") {
    return done(at, ::mount("kr-test", at.c_str(), "tmpfs", 0, options.c_str()));
  }
  // A file system of `type` ("ext4", "xfs", "btrfs") in the image file
  // `image`, made there first when the file is missing, mounted at `at`
  // through a loop device that goes with the mount.
  std::string image(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& type,
                    uint64_t mib, const std::string& options = "") {
    if (!std::filesystem::exists(image)) {
      std::string mkfs = "mkfs." + type;
      std::string quiet = type == "ext4" ? " -q -F" : " -q -f";
      if (std::system(("command -v " + mkfs + " >/dev/null 2>&1").c_str()) != 0) return mkfs + " is not installed";
      if (std::system(("truncate -s " + std::to_string(mib) + "M '" + image.string() + "'").c_str()) != 0 ||
          std::system((mkfs + quiet + " '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0)
        return "cannot make a " + type + " image at " + image.string();
    }
    std::string cmd = "mount -t " + type + " -o loop" + (options.empty() ? "" : "," + options) + " '" +
                      image.string() + "' '" + at.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "cannot mount a " + type + " image at " + at.string();
    at_ = at;
    return {};
  }
  // The device the mount at `at` reads, as /proc names it ("loop3"); empty
  // when none is mounted there.
  static std::string device_of(const std::filesystem::path& at) {
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, point, rest, found;
    while (mounts >> dev >> point && std::getline(mounts, rest))
      if (point == at.string()) found = dev;
    return found.empty() ? found : std::filesystem::path(found).filename().string();
  }
  // `from` seen at `at` too.
  std::string bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    return done(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
  }
  // The mount made here, mounted again with other flags and options
  // (MS_RDONLY for a drive that went read-only, "size=" for a tmpfs that grows).
  std::string remount(unsigned long flags, const std::string& options = "") {
    if (at_.empty()) return "nothing is mounted";
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | flags, options.empty() ? nullptr : options.c_str()) != 0)
      return "cannot mount " + at_.string() + " again: " + std::strerror(errno);
    return {};
  }
  // Undone at once where nothing holds it, else as soon as nothing does.
  bool unmount() {
    if (at_.empty()) return true;
    bool ok = ::umount2(at_.c_str(), 0) == 0 || ::umount2(at_.c_str(), MNT_DETACH) == 0;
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
