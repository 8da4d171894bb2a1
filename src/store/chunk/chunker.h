// Content-defined chunking (FastCDC 2020, normalization level 1, fixed
// parameters): the same content always gives the same cut points, whether it
// is held in memory or read from a stream.
//
//   for (chunk::Slice s : chunk::chunk_buffer(bytes)) ...   // slices, no copies
//
//   auto chunker = chunk::stream_chunker(chunk::istream_source(file));
//   while (auto next = chunk::stream_next(chunker)) {        // error -> !next
//     if (!*next) break;                                      // end of content
//     use((*next)->offset, (*next)->bytes);
//   }
//
// The stream chunker holds one buffer of max_size bytes and copies each chunk
// out once; it never holds more of the content than that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kr::store::chunk {

inline constexpr size_t min_size = 65536;
inline constexpr size_t avg_size = 1048576;
inline constexpr size_t max_size = 8388608;
// Masks with 21 and 19 one-bits: stricter before the average point, looser after.
inline constexpr uint64_t MASK_S = 0x0000d91767537000ull;
inline constexpr uint64_t MASK_L = 0x0000d91707537000ull;

inline constexpr std::array<uint64_t, 256> GEAR = {
#include "store/chunk/gear.inc"
};

inline constexpr std::array<uint64_t, 256> GEAR_LS = [] {
  std::array<uint64_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = GEAR[i] << 1;
  return t;
}();

struct Slice {
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const Slice&) const = default;
};

// The length of the next chunk of `rest` (the content from the current
// position to its end); looks at no byte beyond max_size.
size_t cut(std::span<const uint8_t> rest);

// The chunks of the whole content, in order; empty content has none.
std::vector<Slice> chunk_buffer(std::span<const uint8_t> content);

// Runs job(0) .. job(n - 1), each once and perhaps side by side, and returns
// once every one has ended.
using RunEach = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

// The same slices as chunk_buffer, with the search for cut points spread
// over `pieces` jobs that run_each runs. The rolling hash at a byte depends on
// that byte and the 63 before it alone, so each piece finds, on its own, the
// places where the hash meets the looser mask; the cut points are then picked
// from those in order, and the first 63 bytes searched in each chunk, where
// the chunk's own hash has not yet seen 64 bytes, are searched again there.
// Content with more such places than a piece may hold is cut in one go.
std::vector<Slice> chunk_buffer(std::span<const uint8_t> content, size_t pieces, const RunEach& run_each);

// Fills some prefix of the given span and returns how many bytes it filled;
// 0 means the end of the source.
using ReadFn = std::function<std::expected<size_t, std::error_code>(std::span<uint8_t>)>;

// Reads from a stream the caller keeps alive; a stream that goes bad (not
// merely at its end) is a read error.
ReadFn istream_source(std::istream& in);

struct Chunk {
  uint64_t offset = 0;  // position of the chunk's first byte in the content
  std::vector<uint8_t> bytes;
};

class StreamChunker {
 public:
  explicit StreamChunker(ReadFn read);

  // The next chunk, nullopt at the end of the content, or the read error
  // (which every later call returns again).
  std::expected<std::optional<Chunk>, std::error_code> next();

 private:
  std::expected<void, std::error_code> fill();

  ReadFn read_;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  bool ended_ = false;
  uint64_t offset_ = 0;
  std::error_code failed_;
};

inline StreamChunker stream_chunker(ReadFn read) { return StreamChunker(std::move(read)); }
inline std::expected<std::optional<Chunk>, std::error_code> stream_next(StreamChunker& c) { return c.next(); }

}  // namespace kr::store::chunk
