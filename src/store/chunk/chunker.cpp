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

// The hash at a byte has seen that byte and the 63 before it: it is the
// same whatever came before them.
constexpr size_t kSeen = 64;
// Content shorter than this is cut in one go.
constexpr size_t kSpreadFrom = 2 * min_size;

// Every place in [from, to) whose hash meets MASK_L, as (place << 1) | 1
// when it meets MASK_S too; false once more than `most` are found.
bool loose_matches(const uint8_t* p, size_t from, size_t to, size_t most, std::vector<uint64_t>& out) {
  uint64_t h = 0;
  for (size_t i = from >= kSeen ? from - kSeen : 0; i < from; ++i) h = (h << 1) + GEAR[p[i]];
  auto note = [&](size_t at, uint64_t hash) {
    if (out.size() == most) return false;
    out.push_back(uint64_t{at} << 1 | ((hash & MASK_S) == 0));
    return true;
  };
  size_t q = from;
  // Two bytes per step, as in cut: (h << 2) + GEAR_LS[a] is the hash after
  // byte a shifted left once.
  for (; q + 1 < to; q += 2) {
    uint64_t shifted = (h << 2) + GEAR_LS[p[q]];
    if ((shifted & (MASK_L << 1)) == 0 && !note(q, shifted >> 1)) return false;
    h = shifted + GEAR[p[q + 1]];
    if ((h & MASK_L) == 0 && !note(q + 1, h)) return false;
  }
  if (q < to) {
    h = (h << 1) + GEAR[p[q]];
    if ((h & MASK_L) == 0 && !note(q, h)) return false;
  }
  return true;
}

// The length of the chunk at `pos`, from the loose matches of the whole
// content (sorted); `next` is the first match not before pos + min_size and
// moves on with the cutting.
size_t cut_from_matches(std::span<const uint8_t> content, size_t pos, const std::vector<uint64_t>& matches,
                        size_t& next) {
  const size_t n = content.size() - pos;
  if (n <= min_size) return n;
  const size_t end = std::min(n, max_size);
  const size_t center = n < avg_size ? n : avg_size;
  // Where cut tests the stricter mask, and where it stops testing.
  const size_t strict_stop = 2 * (center / 2);
  const size_t stop = 2 * (end / 2);
  const uint8_t* p = content.data() + pos;
  // The chunk's own hash starts from nothing at min_size.
  uint64_t h = 0;
  const size_t own = std::min(min_size + kSeen - 1, stop);
  for (size_t q = min_size; q < own; ++q) {
    h = (h << 1) + GEAR[p[q]];
    if ((h & (q < strict_stop ? MASK_S : MASK_L)) == 0) return q;
  }
  while (next < matches.size() && (matches[next] >> 1) < pos + own) ++next;
  for (size_t i = next; i < matches.size(); ++i) {
    size_t at = (matches[i] >> 1) - pos;
    if (at >= stop) break;
    if (at >= strict_stop || (matches[i] & 1)) return at;
  }
  return end;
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

std::vector<Slice> chunk_buffer(std::span<const uint8_t> content, size_t pieces, const RunEach& run_each) {
  if (pieces <= 1 || content.size() < kSpreadFrom * pieces) return chunk_buffer(content);
  const size_t step = (content.size() + pieces - 1) / pieces;
  // About 4 times the matches that random content has.
  const size_t most = std::max<size_t>(256, step >> 17);
  std::vector<std::vector<uint64_t>> found(pieces);
  std::vector<char> whole(pieces, 0);
  run_each(pieces, [&](size_t i) {
    size_t from = std::min(content.size(), i * step);
    size_t to = std::min(content.size(), from + step);
    whole[i] = loose_matches(content.data(), from, to, most, found[i]);
  });
  if (std::find(whole.begin(), whole.end(), 0) != whole.end()) return chunk_buffer(content);
  std::vector<uint64_t> matches;
  for (const auto& f : found) matches.insert(matches.end(), f.begin(), f.end());
  std::vector<Slice> out;
  size_t pos = 0;
  size_t next = 0;
  while (pos < content.size()) {
    size_t len = cut_from_matches(content, pos, matches, next);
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
