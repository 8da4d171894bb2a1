// This program's own file, and handing over to another program once this one
// has ended (the self-update's installer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kr::platform {

// The absolute path of the running executable.
std::expected<std::string, std::error_code> own_executable();

// A private copy of a file that nothing can change once it is made: read
// once from the file (never through a link), each piece handed to `each` as
// it is copied, then sealed against writing, growing and shrinking. It lives
// in memory under no path, so what was checked while copying is what runs.
class SealedFile {
 public:
  SealedFile() = default;
  explicit SealedFile(int fd) : fd_(fd) {}
  SealedFile(SealedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SealedFile& operator=(SealedFile&& o) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file longer than `max` bytes is refused (file too large).
std::expected<SealedFile, std::error_code> sealed_copy(const std::string& path, uint64_t max,
                                                       const std::function<void(std::span<const uint8_t>)>& each);

// Starts a detached child in a session of its own that waits until this
// process has ended, then runs the program open at
// `program_fd` (a descriptor of ours: a path could be replaced meanwhile)
// with `args` as its argument list (argv[0] is `name`; nothing passes through
// a shell). Returns once the child is on its way; the child outlives us. The
// error covers a program that cannot be run by us and a failed fork, never
// what the program does later. When this process is still running after
// `wait`, the child ends without running the program.
std::error_code start_after_exit(int program_fd, const std::string& name, const std::vector<std::string>& args,
                                 std::chrono::seconds wait);

// Gives an existing file, never reached through a link, mode 0700.
std::error_code make_owner_executable(const std::string& path);

}  // namespace kr::platform
