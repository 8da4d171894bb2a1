#include "store/chunk/chunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <thread>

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

// The pieces run in reverse order, or each on a thread of its own.
void backwards(size_t n, const std::function<void(size_t)>& job) {
  for (size_t i = n; i-- > 0;) job(i);
}
void side_by_side(size_t n, const std::function<void(size_t)>& job) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back(job, i);
  for (auto& t : threads) t.join();
}

// The one-byte hash over c[from] .. c[to], from nothing.
uint64_t hash_over(const std::vector<uint8_t>& c, size_t from, size_t to) {
  uint64_t h = 0;
  for (size_t i = from; i <= to; ++i) h = (h << 1) + GEAR[c[i]];
  return h;
}

// Makes c[at] a place where the hash meets MASK_S when it has seen the whole
// content before it (whole), or only the bytes from c[from] on (!whole), and
// not the other: random bytes from at - 23, then the last two chosen.
void plant(std::vector<uint8_t>& c, size_t from, size_t at, bool whole) {
  uint64_t x = at | 1;
  for (int tries = 0; tries < 4096; ++tries) {
    for (size_t i = at - 23; i < at - 1; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c[i] = static_cast<uint8_t>(x);
    }
    const uint64_t own = hash_over(c, from, at - 2), all = hash_over(c, at - 65, at - 2);
    for (size_t a = 0; a < 256; ++a)
      for (size_t b = 0; b < 256; ++b) {
        bool own_meets = (((((own << 1) + GEAR[a]) << 1) + GEAR[b]) & MASK_S) == 0;
        bool all_meets = (((((all << 1) + GEAR[a]) << 1) + GEAR[b]) & MASK_S) == 0;
        if (whole ? all_meets && !own_meets : own_meets && !all_meets) {
          c[at - 1] = static_cast<uint8_t>(a);
          c[at] = static_cast<uint8_t>(b);
          return;
        }
      }
  }
  ADD_FAILURE() << "nothing planted at " << at;
}

bool cut_at(const std::vector<Slice>& slices, size_t at) {
  return std::any_of(slices.begin(), slices.end(), [&](const Slice& s) { return s.offset == at; });
}

TEST(Chunker, SpreadSearchGivesTheSameCuts) {
  // Cuts near the maximum, with strict and loose matches, short tails, and
  // content too short to spread.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
  contents.emplace_back("varied 30 MiB", varied(size_t{30} << 20, 0x5eed1234abcd9876ull));
  for (size_t n : {size_t{300000}, size_t{1} << 20, (size_t{4} << 20) + 12345, size_t{17} << 20})
    contents.emplace_back("varied " + std::to_string(n), varied(n, n * 7919));
  contents.emplace_back("zeros", std::vector<uint8_t>(size_t{9} << 20, 0));
  // A 64-byte block repeated: its hash repeats every 64 bytes, so a block with
  // one match has a match every 64 bytes, far more than a piece keeps.
  for (uint64_t seed = 1;; ++seed) {
    auto block = varied(64, seed);
    std::vector<uint8_t> c;
    for (int i = 0; i < 3; ++i) c.insert(c.end(), block.begin(), block.end());
    bool dense = false;
    for (size_t at = 128; at < 192 && !dense; ++at) dense = (hash_over(c, 0, at) & MASK_L) == 0;
    if (!dense) continue;
    while (c.size() < (size_t{3} << 20)) c.insert(c.end(), block.begin(), block.end());
    contents.emplace_back("dense matches", std::move(c));
    break;
  }
  // A chunk's first places searched, where its own hash has not yet seen 64
  // bytes (and differs from the whole content's in the masked bits for 47 of
  // them): a cut that only its own hash makes, and a match of the whole
  // content's hash that is no cut.
  auto own_cut = varied(size_t{3} << 20, 11);
  plant(own_cut, min_size, min_size + 45, false);
  EXPECT_EQ(chunk_buffer(own_cut)[0].length, min_size + 45);
  contents.emplace_back("own-hash cut in the window", std::move(own_cut));
  auto no_cut = varied(size_t{3} << 20, 12);
  plant(no_cut, min_size, min_size + 40, true);
  EXPECT_FALSE(cut_at(chunk_buffer(no_cut), min_size + 40));
  contents.emplace_back("whole-content match in the window", std::move(no_cut));
  // A cut 30 bytes into the second of two pieces, which that piece only finds
  // with the bytes before it.
  const size_t half = size_t{3} << 19;
  for (uint64_t seed = 1; seed < 64; ++seed) {
    auto c = varied(size_t{3} << 20, seed);
    plant(c, half, half + 30, true);
    if (!cut_at(chunk_buffer(c), half + 30)) continue;
    contents.emplace_back("cut just after a piece's start", std::move(c));
    break;
  }
  ASSERT_EQ(contents.back().first, "cut just after a piece's start");

  for (const auto& [name, c] : contents) {
    const auto want = chunk_buffer(c);
    for (size_t pieces : {size_t{0}, size_t{2}, size_t{3}, size_t{4}, size_t{7}}) {
      EXPECT_EQ(chunk_buffer(c, pieces, backwards), want) << name << ", " << pieces << " pieces";
      EXPECT_EQ(chunk_buffer(c, pieces, side_by_side), want) << name << ", " << pieces << " pieces";
    }
  }
}

}  // namespace
}  // namespace kr::store::chunk
