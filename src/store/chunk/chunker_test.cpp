#include "store/chunk/chunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

namespace kr::store::chunk {
namespace {

// xorshift64 bytes with a run of 10 MiB of zeros from 12 MiB on, where no
// cut point can match and a chunk of the maximum size must appear.
std::vector<uint8_t> varied(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  std::fill(out.begin() + std::min(n, size_t{12} << 20), out.begin() + std::min(n, size_t{22} << 20), 0);
  return out;
}

std::vector<size_t> lengths(const std::vector<Slice>& slices) {
  std::vector<size_t> out;
  for (const auto& s : slices) out.push_back(s.length);
  return out;
}

// Hands out the content in pieces of at most `piece` bytes (0: as much as asked).
ReadFn pieces(const std::vector<uint8_t>& content, size_t piece) {
  return [&content, piece, pos = size_t{0}](std::span<uint8_t> into) mutable -> std::expected<size_t, std::error_code> {
    size_t n = std::min(into.size(), content.size() - pos);
    if (piece) n = std::min(n, piece);
    std::copy_n(content.begin() + static_cast<ptrdiff_t>(pos), n, into.begin());
    pos += n;
    return n;
  };
}

std::vector<size_t> stream_lengths(const std::vector<uint8_t>& content, ReadFn read) {
  auto chunker = stream_chunker(std::move(read));
  std::vector<size_t> out;
  uint64_t offset = 0;
  while (true) {
    auto next = stream_next(chunker);
    EXPECT_TRUE(next.has_value()) << next.error().message();
    if (!next || !*next) break;
    const Chunk& c = **next;
    EXPECT_EQ(c.offset, offset);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), content.begin() + static_cast<ptrdiff_t>(offset)));
    offset += c.bytes.size();
    out.push_back(c.bytes.size());
  }
  return out;
}

TEST(Chunker, GearTableIsTheMd5Table) {
  EXPECT_EQ(GEAR[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(GEAR[1], 0x784d68ba91123086ull);
  EXPECT_EQ(GEAR[2], 0xcd52880f882e7298ull);
  EXPECT_EQ(GEAR[3], 0xeacf8e4e19fdcca7ull);
  EXPECT_EQ(GEAR[255], 0xaabd2b2a451504e1ull);
  EXPECT_EQ(GEAR_LS[255], 0xaabd2b2a451504e1ull << 1);
}

TEST(Chunker, ShortContentTable) {
  struct Case {
    size_t n;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65537}}, {131073, {131073}},
  };
  for (const auto& c : cases) {
    auto content = varied(c.n, 7);
    EXPECT_EQ(lengths(chunk_buffer(content)), c.want) << c.n;
    EXPECT_EQ(stream_lengths(content, pieces(content, 0)), c.want) << c.n;
  }
}

TEST(Chunker, ZerosNeverMatchAndCutAtTheMaximum) {
  std::vector<uint8_t> zeros(size_t{20} << 20, 0);
  const std::vector<size_t> want = {8388608, 8388608, 4194304};
  EXPECT_EQ(lengths(chunk_buffer(zeros)), want);
  EXPECT_EQ(stream_lengths(zeros, pieces(zeros, 65536)), want);
}

TEST(Chunker, BufferAndStreamGiveTheSameFrozenCuts) {
  const auto content = varied(size_t{30} << 20, 0x5eed1234abcd9876ull);
  // Computed independently with the one-byte-per-step form of the algorithm.
  const std::vector<size_t> want = {999659,  1830406, 2053155, 1891187, 1145716, 742448,
                                    768814,  397443,  1168960, 77197,   8388608, 4718926,
                                    1189941, 914461,  1394613, 1462841, 1783470, 529435};
  auto slices = chunk_buffer(content);
  EXPECT_EQ(lengths(slices), want);
  size_t pos = 0;
  for (const auto& s : slices) {
    EXPECT_EQ(s.offset, pos);
    pos += s.length;
  }
  for (size_t piece : {size_t{4096}, size_t{1000003}, size_t{0}})
    EXPECT_EQ(stream_lengths(content, pieces(content, piece)), want) << piece;

  std::istringstream in(std::string(content.begin(), content.end()));
  EXPECT_EQ(stream_lengths(content, istream_source(in)), want);
}

TEST(Chunker, ReadErrorEndsChunkingAndStays) {
  const auto content = varied(size_t{3} << 20, 9);
  int calls = 0;
  auto chunker = stream_chunker([&](std::span<uint8_t> into) -> std::expected<size_t, std::error_code> {
    if (++calls == 3) return std::unexpected(std::make_error_code(std::errc::io_error));
    size_t n = std::min<size_t>(into.size(), 4096);
    std::copy_n(content.begin(), n, into.begin());
    return n;
  });
  for (int i = 0; i < 2; ++i) {
    auto next = stream_next(chunker);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), std::make_error_code(std::errc::io_error));
  }
  EXPECT_EQ(calls, 3);

  // A source that reports more bytes than it had room for is refused.
  auto liar = stream_chunker([](std::span<uint8_t> into) -> std::expected<size_t, std::error_code> {
    return into.size() + 1;
  });
  EXPECT_FALSE(stream_next(liar).has_value());
}

}  // namespace
}  // namespace kr::store::chunk
