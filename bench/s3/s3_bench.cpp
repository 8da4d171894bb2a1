// Throughput of whole-object puts and gets of 16 MiB against the local S3
// server. bench/run starts the server through tests/servers/s3.sh; without
// one the benchmark says so and prints no figures.
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"
#include "common/random.h"
#include "store/backend/s3_storage.h"
#include "support/figure.h"

int main() {
  const char* endpoint = std::getenv("KESTRUNE_S3_ENDPOINT");
  // An empty variable counts as unset. Leaving the figures out is no failure, so the exit status
  // is 0.
  if (!endpoint || !*endpoint) {
    for (const char* name : {"s3_put_mbps", "s3_get_mbps"})
      kr::bench::left_out(name, "KESTRUNE_S3_ENDPOINT is not set: run through tests/servers/s3.sh run --");
    return 0;
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable becomes an
    // empty string.
    return std::string(v ? v : "");
  };
  kr::store::S3Location loc;
  loc.bucket = env("KESTRUNE_S3_BUCKET");
  // Six random bytes become twelve hex digits, which keeps the objects of separate runs in one
  // bucket apart.
  loc.prefix = "bench-" + kr::to_hex(kr::random_array<6>());
  loc.endpoint = endpoint;
  loc.credentials = kr::store::S3Credentials{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")};
  auto storage = kr::store::S3Storage::open(loc);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().display().c_str());
    return 1;
  }
  // The first star takes the value out of the result, the second follows the pointer in it;
  // storage must outlive this reference.
  auto& s = **storage;

  const size_t kSize = kr::bench::sized(16 << 20, 1 << 20);
  const int kRounds = kr::bench::sized(8, 2);
  std::vector<uint8_t> data(kSize);
  kr::bench::fill_random(data);
  // Eight rounds of 16 MiB make 128 MiB, so 2 s would give 64 MiB/s.
  const double mib = static_cast<double>(kSize) * kRounds / (1 << 20);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = s.put("packs/" + std::to_string(i), data);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
  }
  kr::bench::figure("s3_put_mbps", mib / kr::bench::seconds_since(t0), "MiB/s");

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = s.get("packs/" + std::to_string(i));
    // The result is tested first, so the size is read only after a successful get. An object of
    // another length would falsify the throughput and ends the run.
    if (!r || r->size() != kSize) {
      std::fprintf(stderr, "get failed: %s\n", r ? "short object" : r.error().display().c_str());
      return 1;
    }
  }
  kr::bench::figure("s3_get_mbps", mib / kr::bench::seconds_since(t0), "MiB/s");

  // Removal comes after both timings, and its result is ignored because the figures are already
  // printed.
  for (int i = 0; i < kRounds; ++i) (void)s.remove("packs/" + std::to_string(i));
  return 0;
}
