// Files opened for reading under a read lease, the opportunistic lock of this
// system: the lease breaks as soon as another program opens the file for
// writing or truncates it, and that program's open then waits until the lease
// is given up (or the system's lease-break time runs out). Readers check the
// lease after every block and close at once when it broke, so the other
// program waits no longer than that.
//
// LeaseFs is the seam that tests replace to inject every outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace kr::platform {

// What the end of a read is compared with: size, last-write time and change
// time (a write that keeps the other two still moves it).
struct FileStamp {
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point changed{};
  bool operator==(const FileStamp&) const = default;
};

enum class Lease {
  Granted,      // the read can tell when another program wants the file
  Held,         // another program has the file open for writing
  Unavailable,  // no lease here (another user's file, a file system without leases)
};

class LeaseFs {
 public:
  using Handle = int;
  virtual ~LeaseFs() = default;

  // True for a cloud placeholder whose data is not on this computer; this
  // system has none.
  virtual bool online_only(const std::string& path) = 0;
  // Opens a regular file for reading without following a final link and
  // without waiting. std::errc::operation_would_block: another program holds
  // the file exclusively (a write lease).
  virtual std::expected<Handle, std::error_code> open(const std::string& path) = 0;
  virtual std::expected<Lease, std::error_code> take_lease(Handle file) = 0;
  // True once another program asked for the file; only meaningful after
  // take_lease returned Granted.
  virtual bool lease_broken(Handle file) = 0;
  // Reads up to into.size() bytes at the current position; 0 at the end.
  virtual std::expected<size_t, std::error_code> read(Handle file, std::span<uint8_t> into) = 0;
  virtual std::expected<FileStamp, std::error_code> stamp(Handle file) = 0;
  // Gives up the lease, then closes: a program waiting for the file goes on
  // at once, even while a child process still shares the descriptor.
  virtual void close(Handle file) = 0;
};

// The operating system's files. Taking the first lease makes sure the lease
// signal (SIGIO) cannot end the process: it is ignored unless the process
// installed a handler of its own. A broken lease still shows when queried.
class SystemLeaseFs : public LeaseFs {
 public:
  bool online_only(const std::string& path) override;
  std::expected<Handle, std::error_code> open(const std::string& path) override;
  std::expected<Lease, std::error_code> take_lease(Handle file) override;
  bool lease_broken(Handle file) override;
  std::expected<size_t, std::error_code> read(Handle file, std::span<uint8_t> into) override;
  std::expected<FileStamp, std::error_code> stamp(Handle file) override;
  void close(Handle file) override;
};

LeaseFs& system_lease_fs();

}  // namespace kr::platform
