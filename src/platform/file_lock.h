// An exclusive lock on a file that another holder, in this process or in
// another one, cannot take at the same time. The operating system drops it
// when its holder ends, however it ends.
//
//   auto lock = FileLock::try_exclusive(dir + "/engine.lock");
//   if (!lock && lock.error() == std::errc::resource_unavailable_try_again) ...  // held elsewhere
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace kr::platform {

class FileLock {
 public:
  // Opens path (created with mode 0600 when missing, never through a link)
  // and takes the lock without waiting: resource_unavailable_try_again when
  // another holder has it.
  static std::expected<FileLock, std::error_code> try_exclusive(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kr::platform
