/*
 * Checks the shared helpers for hex, white space, time text, errors, randomness and BLAKE3 against
 * fixed expected values or against a second way of getting the same result. The cases stand alone,
 * except that the fatal one swaps a process-wide hook and must put the old one back. The last one
 * also writes a temporary file and runs the b3sum program on it, and skips that comparison when
 * the program gives no output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "common/blake3.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/time_text.h"
#include "common/utf8.h"

namespace kr {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(from_hex("007FABff").value(), bytes);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("ABC"));
}

TEST(Utf8, TrimWhiteSpaceTakesUnicodeSpaceFromBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u00a0\u3000My Photos!\u2028 ", "My Photos!"},
      {"a \u00a0 b", "a \u00a0 b"},
      {"\xff x \xff", "\xff x \xff"},  // an invalid byte is no white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(TimeText, UtcTextAndTimesBefore1970RoundDown) {
  EXPECT_EQ(time_text(0), "1970-01-01 000000Z");
  EXPECT_EQ(time_text(1700000000123), "2023-11-14 221320Z");
  EXPECT_EQ(time_text(951782400000), "2000-02-29 000000Z");
  // Rounding goes down, not towards zero: -1 and -1000 ms both lie in second -1, and -1001 ms in
  // second -2.
  EXPECT_EQ(time_text(-1), "1969-12-31 235959Z");
  EXPECT_EQ(time_text(-1000), "1969-12-31 235959Z");
  for (int64_t ms : {int64_t{0}, int64_t{1700000000123}, int64_t{951782400000}, int64_t{-1}, int64_t{253402300799999}}) {
    char buf[kTimeTextSize];
    // The buffer holds the text alone, without a terminating zero, so its size has to be passed on
    // to std::string.
    write_time_text(ms, buf);
    EXPECT_EQ(std::string(buf, sizeof buf), time_text(ms)) << ms;
  }
  EXPECT_EQ(time_text(-1001), "1969-12-31 235958Z");
}

TEST(Context, FramesPrintOutermostFirst) {
  Context c;
  c.add("reading b");
  c.add("creating a");
  EXPECT_EQ(c.wrap("disk full"), "creating a: reading b: disk full");
}

TEST(AppError, ChainsContextBeforeTheCauseAndNamesOsErrors) {
  AppError e = AppError::os(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  AppError chained = AppError("wrong passphrase").context("opening the vault").context("adding /w");
  EXPECT_EQ(chained.text(), "adding /w: opening the vault: wrong passphrase");
}

TEST(Fatal, CallsTheHookWithThePlaceThenThrows) {
  std::string seen, file;
  uint32_t line = 0;
  // The hook writes to this test's locals, so it must not outlive them.
  auto old = set_fatal_hook([&](std::string_view t, const std::source_location& where) {
    seen = t;
    file = where.file_name();
    line = where.line();
  });
  // fatal() has to stay on the very next line. Its default argument is evaluated at the call, so
  // the place names this file, not error.cpp.
  uint32_t raised_at = __LINE__ + 1;
  EXPECT_THROW(fatal("broken invariant"), FatalError);
  EXPECT_EQ(seen, "broken invariant");
  EXPECT_TRUE(file.ends_with("common_test.cpp")) << file;
  EXPECT_EQ(line, raised_at);
  set_fatal_hook(std::move(old));
}

TEST(Random, FillsAndDiffers) {
  // Two draws of 32 random bytes agree with a chance of 1 in 2^256.
  auto a = random_array<32>(), b = random_array<32>();
  EXPECT_NE(a, b);
}

std::string hex(const blake3::Digest& d) { return to_hex(d); }

TEST(Blake3, PublishedVectors) {
  EXPECT_EQ(hex(blake3::hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The official test vectors use input bytes i % 251.
  std::vector<uint8_t> input(1025);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i % 251);
  EXPECT_EQ(hex(blake3::hash(std::span(input).first(1))),
            "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  // 1025 bytes is one more than BLAKE3's chunk of 1024, so this input needs a second chunk and the
  // joining of two.
  EXPECT_EQ(hex(blake3::hash(input)), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
  blake3::Key key;
  std::memcpy(key.data(), "whats the Elvish word for friend", 32);
  EXPECT_EQ(hex(blake3::keyed_hash(key, std::span(input).first(0))),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
  EXPECT_EQ(hex(blake3::derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context", std::span(input).first(0))),
            "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
}

TEST(Blake3, StreamingEqualsWholeAndMatchesB3sum) {
  std::vector<uint8_t> data(5 * 1024 * 1024 + 17);
  // A fixed start value gives the same bytes on every run.
  uint64_t x = 88172645463325252ull;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  blake3::Hasher h;
  // 4099 is no multiple of the 1024-byte chunk, so the pieces straddle chunk borders; the last
  // piece is 276 bytes.
  for (size_t off = 0; off < data.size(); off += 4099) h.update(std::span(data).subspan(off, std::min<size_t>(4099, data.size() - off)));
  std::string streamed = hex(h.finalize());
  EXPECT_EQ(streamed, hex(blake3::hash(data)));

  std::string file = testing::TempDir() + "/blake3-input.bin";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  ASSERT_TRUE(f);
  std::fwrite(data.data(), 1, data.size(), f.get());
  // Closing flushes the buffered bytes, which b3sum would otherwise miss.
  f.reset();
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("b3sum --no-names " + file).c_str(), "r"), &::pclose);
  if (!p) GTEST_SKIP() << "b3sum is not installed";
  char buf[128] = {};
  // popen succeeds once the shell starts, so a missing b3sum shows only as a lack of output.
  if (!std::fgets(buf, sizeof buf, p.get())) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(std::string(buf).substr(0, 64), streamed);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kr
