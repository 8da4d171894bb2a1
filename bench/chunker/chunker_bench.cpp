// Cut points of 1 GiB of random bytes in memory on one thread.
#include "store/chunk/chunker.h"
#include "support/figure.h"

int main() {
  std::vector<uint8_t> data(kr::bench::sized(size_t{1} << 30, size_t{64} << 20));
  kr::bench::fill_random(data);
  // One warm-up pass over a slice, then the timed passes; the best one counts.
  (void)kr::store::chunk::chunk_buffer(std::span(data).first(64 << 20));
  double best = 1e9;
  size_t chunks = 0;
  for (int pass = 0; pass < kr::bench::sized(3, 1); ++pass) {
    auto t0 = std::chrono::steady_clock::now();
    auto slices = kr::store::chunk::chunk_buffer(data);
    best = std::min(best, kr::bench::seconds_since(t0));
    chunks = slices.size();
  }
  std::printf("chunks: %zu, mean length %.0f bytes\n", chunks, static_cast<double>(data.size()) / chunks);
  kr::bench::figure("chunker_gbps", data.size() / best / 1e9, "GB/s");
}
