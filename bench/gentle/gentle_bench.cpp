// Gentle reading from the page cache: throughput on one large file, and the
// cost per file (open, lease, two stamps, close) on many small ones.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gentle/read.h"
#include "support/figure.h"

namespace fs = std::filesystem;

// Writes one large file and many 4096-byte files, then reads each set once untimed and again under
// the clock. All reads feed one sink, and a timed read that fails or is incomplete ends the run
// with status 1.
int main() {
  fs::path dir = fs::temp_directory_path() / ("kestrune-bench-gentle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<uint8_t> data(kr::bench::sized(size_t{256} << 20, size_t{8} << 20));
  kr::bench::fill_random(data);
  {
    // The temporary stream closes at the end of the statement, so the data is flushed before any
    // read.
    std::ofstream(dir / "large", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  const int small_files = kr::bench::sized(5000, 100);
  for (int i = 0; i < small_files; ++i)
    std::ofstream(dir / std::to_string(i), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 4096);

  uint64_t sum = 0;
  // Needs blocks of at least one byte, as it reads the first; the empty error code reports success
  // to the reader.
  auto sink = [&](std::span<const uint8_t> block) {
    sum += block[0] + block.size();
    return std::error_code{};
  };
  auto large = (dir / "large").string();
  (void)kr::gentle::read(large, sink);  // warm the page cache
  auto t0 = std::chrono::steady_clock::now();
  const int rounds = kr::bench::sized(4, 1);
  for (int r = 0; r < rounds; ++r)
    if (auto o = kr::gentle::read(large, sink); !o || !o->is_complete()) return 1;
  // Four rounds of 256 MiB are about 1.07e9 bytes, so 0.1 seconds would give 10.7 GB/s.
  kr::bench::figure("gentle_read_gbps", rounds * double(data.size()) / kr::bench::seconds_since(t0) / 1e9, "GB/s");

  for (int i = 0; i < small_files; ++i) (void)kr::gentle::read((dir / std::to_string(i)).string(), sink);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < small_files; ++i)
    if (auto o = kr::gentle::read((dir / std::to_string(i)).string(), sink); !o || !o->is_complete()) return 1;
  kr::bench::figure("gentle_small_file_us", kr::bench::seconds_since(t0) / small_files * 1e6, "us");
  // The sum includes every block's size and so ends far above 42; testing it gives the sink's work
  // a use.
  if (sum == 42) std::printf("(unlikely sum)\n");
  fs::remove_all(dir);
}
