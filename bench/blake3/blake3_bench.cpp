// Keyed BLAKE3 over 1 GiB in memory on one thread.
#include "common/blake3.h"
#include "support/figure.h"

int main() {
  std::vector<uint8_t> data(kr::bench::sized(size_t{1} << 30, size_t{64} << 20));
  kr::bench::fill_random(data);
  kr::blake3::Key key{};
  key[0] = 1;
  // One warm-up pass over a slice, then the timed pass.
  kr::blake3::keyed_hash(key, std::span(data).first(64 << 20));
  auto t0 = std::chrono::steady_clock::now();
  auto digest = kr::blake3::keyed_hash(key, data);
  double s = kr::bench::seconds_since(t0);
  if (digest[0] == 0 && digest[1] == 0 && digest[2] == 0) std::printf("(unlikely digest)\n");
  kr::bench::figure("blake3_keyed_gbps", data.size() / s / 1e9, "GB/s");
}
