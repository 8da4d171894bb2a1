#include "store/chunk/chunker.h"

#include <algorithm>
#include <cstring>
#include <istream>

namespace kr::store::chunk {

namespace {

// Consumes two bytes per step: (hash << 2) + GEAR_LS[a] is the one-byte hash
// after byte a shifted left once, so it is tested against the mask shifted
// left once (the masks' top bit is clear, nothing is lost).
template <uint64_t Mask>
inline bool scan(const uint8_t* p, size_t& k, size_t stop, uint64_t& hash, size_t& found) {
  constexpr uint64_t mask_ls = Mask << 1;
  uint64_t h = hash;
  for (; k < stop; ++k) {
    const uint8_t* b = p + 2 * k;
    h = (h << 2) + GEAR_LS[b[0]];
    if ((h & mask_ls) == 0) {
      found = 2 * k;
      return true;
    }
    h += GEAR[b[1]];
    if ((h & Mask) == 0) {
      found = 2 * k + 1;
      return true;
    }
  }
  hash = h;
  return false;
}

}  // namespace

size_t cut(std::span<const uint8_t> rest) {
  const size_t n = rest.size();
  if (n <= min_size) return n;
  const size_t end = std::min(n, max_size);
  const size_t center = n < avg_size ? n : avg_size;
  const uint8_t* p = rest.data();
  uint64_t hash = 0;
  size_t k = min_size / 2;
  size_t found = 0;
  if (scan<MASK_S>(p, k, center / 2, hash, found)) return found;
  if (scan<MASK_L>(p, k, end / 2, hash, found)) return found;
  return end;
}

std::vector<Slice> chunk_buffer(std::span<const uint8_t> content) {
  std::vector<Slice> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t len = cut(content.subspan(pos));
    out.push_back({pos, len});
    pos += len;
  }
  return out;
}

ReadFn istream_source(std::istream& in) {
  return [&in](std::span<uint8_t> into) -> std::expected<size_t, std::error_code> {
    if (into.empty()) return 0;
    in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (in.bad()) return std::unexpected(std::make_error_code(std::io_errc::stream));
    if (!in) in.clear(in.rdstate() & std::ios::badbit);  // end of file: report what was read, then 0
    return got;
  };
}

StreamChunker::StreamChunker(ReadFn read) : read_(std::move(read)), buffer_(max_size) {}

std::expected<void, std::error_code> StreamChunker::fill() {
  while (!ended_ && buffered_ < buffer_.size()) {
    std::span<uint8_t> free(buffer_.data() + buffered_, buffer_.size() - buffered_);
    auto got = read_(free);
    if (!got) return std::unexpected(got.error());
    // A source that claims more than it was given room for is broken; trusting
    // it would put unread memory into the content.
    if (*got > free.size()) return std::unexpected(std::make_error_code(std::errc::value_too_large));
    if (*got == 0) ended_ = true;
    buffered_ += *got;
  }
  return {};
}

std::expected<std::optional<Chunk>, std::error_code> StreamChunker::next() {
  if (failed_) return std::unexpected(failed_);
  if (auto filled = fill(); !filled) {
    failed_ = filled.error();
    return std::unexpected(failed_);
  }
  if (buffered_ == 0) return std::optional<Chunk>{};
  size_t c = cut(std::span<const uint8_t>(buffer_.data(), buffered_));
  Chunk chunk{offset_, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(c))};
  std::memmove(buffer_.data(), buffer_.data() + c, buffered_ - c);
  buffered_ -= c;
  offset_ += c;
  return std::optional<Chunk>(std::move(chunk));
}

}  // namespace kr::store::chunk
