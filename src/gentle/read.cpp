/*
 * Feeds a file to a sink block by block and decides from the lease and two stamps whether the
 * result counts. The path-only overload passes on to the one taking a LeaseFs, which goes through
 * placeholder, open, lease and starting stamp in that order before it reads. Lease breaks are
 * polled around the sink call, and the second stamp has to follow the last read so that the
 * comparison covers the whole read.
 */
#include "gentle/read.h"

#include <algorithm>
#include <memory>

namespace kr::gentle {

namespace {

using Kind = GentleRead::Kind;

// Closes the handle on each way out of read, even when the sink throws. A copy would close it
// twice.
class OpenFile {
 public:
  OpenFile(platform::LeaseFs& fs, platform::LeaseFs::Handle h) : fs_(fs), h_(h) {}
  ~OpenFile() { fs_.close(h_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

 private:
  platform::LeaseFs& fs_;
  platform::LeaseFs::Handle h_;
};

}  // namespace

Result<GentleRead, std::error_code> read(const std::string& path, const Sink& sink) {
  return read(platform::system_lease_fs(), path, sink);
}

Result<GentleRead, std::error_code> read(platform::LeaseFs& fs, const std::string& path, const Sink& sink,
                                         WhileWritten while_written) {
  if (fs.online_only(path)) return GentleRead::of(Kind::OnlineOnly);
  auto opened = fs.open(path);
  if (!opened) {
    if (opened.error() == std::errc::operation_would_block) return GentleRead::of(Kind::Held);
    return std::unexpected(opened.error());
  }
  const auto file = *opened;
  OpenFile closer(fs, file);

  auto lease = fs.take_lease(file);
  if (!lease) return std::unexpected(lease.error());
  const bool written = *lease == platform::Lease::Held;
  if (written && while_written == WhileWritten::Wait) return GentleRead::of(Kind::Writing);
  // Without a lease the read cannot tell that someone wants the file; the
  // final comparison still catches a change.
  const bool leased = *lease == platform::Lease::Granted;
  auto broken = [&] { return leased && fs.lease_broken(file); };

  // Taken before the stamp, so a change made between the two also counts as too recent.
  const auto began = std::chrono::system_clock::now();
  auto start = fs.stamp(file);
  if (!start) return std::unexpected(start.error());
  if (written && start->changed + kSettledFor > began) return GentleRead::of(Kind::Changed);

  // A file smaller than a block needs a buffer of its size plus one byte: a
  // stable file then arrives in the same single block, and growth still shows.
  const size_t capacity = start->size < block_size ? static_cast<size_t>(start->size) + 1 : block_size;
  auto buffer = std::unique_ptr<uint8_t[]>(new uint8_t[capacity]);

  uint64_t offset = 0;
  for (;;) {
    size_t filled = 0;
    bool at_end = false;
    // Gathers short reads until the buffer is full or a read returns 0. With size 5 the capacity
    // is 6, so the 5 bytes and the end come in one pass.
    while (filled < capacity) {
      auto n = fs.read(file, std::span(buffer.get() + filled, capacity - filled));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    // Polled before the sink, so a block read while a break is pending is dropped.
    if (broken()) return GentleRead::of(Kind::Needed);
    if (filled > 0) {
      if (auto err = sink(std::span<const uint8_t>(buffer.get(), filled))) return std::unexpected(err);
      offset += filled;
    }
    if (at_end) break;
    if (broken()) return GentleRead::of(Kind::Needed);
  }

  auto end = fs.stamp(file);
  if (!end) return std::unexpected(end.error());
  // The byte count matters even when both stamps agree: a stamped size of 4 with 6 bytes delivered
  // is Changed.
  if (offset == start->size && *end == *start) return GentleRead::complete(start->size, start->modified);
  return GentleRead::of(Kind::Changed);
}

}  // namespace kr::gentle
