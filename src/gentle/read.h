// Reading a whole file without getting in the way of the programs that use
// it, and saying afterwards whether what was read can be trusted.
//
//   auto outcome = gentle::read(path, [&](std::span<const uint8_t> block) {
//     hasher.update(block);
//     return std::error_code{};
//   });
//
// The sink gets the file block by block (blocks of block_size bytes, the last
// one shorter). Whatever it received is to be used only when the outcome is
// Complete. I/O errors come back apart from the outcome with the system's
// error code: a missing file is std::errc::no_such_file_or_directory. An error
// returned by the sink ends the read with that error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "common/error.h"
#include "platform/lease.h"

namespace kr::gentle {

inline constexpr size_t block_size = size_t{1} << 20;

struct GentleRead {
  enum class Kind {
    Complete,    // the whole file reached the sink and nothing changed meanwhile
    Needed,      // another program asked for the file while it was read
    Held,        // another program holds the file exclusively; nothing reached the sink
    Writing,     // another program has the file open for writing; nothing reached the sink
    Changed,     // size or last-write time moved, or fewer/more bytes than the size
    OnlineOnly,  // a cloud placeholder that reading would download; not opened
  };
  Kind kind = Kind::Complete;
  uint64_t size = 0;                                 // Complete: size when opened
  std::chrono::system_clock::time_point modified{};  // Complete: last-write time when opened

  static GentleRead complete(uint64_t size, std::chrono::system_clock::time_point modified) {
    return {Kind::Complete, size, modified};
  }
  static GentleRead of(Kind kind) { return {kind, 0, {}}; }
  bool is_complete() const { return kind == Kind::Complete; }
  bool operator==(const GentleRead&) const = default;
};

using Sink = std::function<std::error_code(std::span<const uint8_t> block)>;

// What a read does with a file open for writing elsewhere (a log its writer
// keeps open never gives a lease): Wait says Writing; Read goes on without a
// lease, and the read is Complete only when size, last-write and change time
// are the same before and after it and the file was last changed at least
// kSettledFor before it began (a write in the same tick of the file
// system's clock would move neither).
enum class WhileWritten { Wait, Read };
inline constexpr std::chrono::seconds kSettledFor{1};

// Blocks on the caller's thread until the read ends; nothing (descriptor,
// lease, buffer) outlives the call.
Result<GentleRead, std::error_code> read(const std::string& path, const Sink& sink);
Result<GentleRead, std::error_code> read(platform::LeaseFs& fs, const std::string& path, const Sink& sink,
                                         WhileWritten while_written = WhileWritten::Wait);

}  // namespace kr::gentle
