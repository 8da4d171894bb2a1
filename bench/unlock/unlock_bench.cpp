// Unlocking a vault with its passphrase at the default Argon2id costs
// (64 MiB, 3 passes, 1 lane), and sealing 1 MiB random chunks through the
// chunk envelope on one thread.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "store/backend/folder_storage.h"
#include "store/crypto/seal.h"
#include "store/repo/vault.h"
#include "support/figure.h"

namespace {

// mkdtemp writes over the six X characters in place, so it needs the string's own writable buffer.
// The folder exists when this returns, and main removes it at its end.
std::string temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace

int main() {
  using namespace kr::store;
  std::string dir = temp_folder();
  auto created = Vault::create_fresh(std::make_unique<FolderStorage>(dir), "a bench passphrase");
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().display().c_str());
    return 1;
  }

  // The median of several unlocks.
  std::vector<double> ms;
  for (int i = 0; i < kr::bench::sized(7, 1); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = Vault::open_with_passphrase(std::make_unique<FolderStorage>(dir), "a bench passphrase");
    // The time is taken before the result is checked, and the opened vault is destroyed only at
    // the end of the pass, outside the measurement.
    ms.push_back(kr::bench::seconds_since(t0) * 1000);
    if (!v) return 1;
  }
  std::sort(ms.begin(), ms.end());
  // With 7 sorted samples this picks index 3, the middle one; with a single sample it picks index
  // 0.
  kr::bench::figure("unlock_ms", ms[ms.size() / 2], "ms");

  const size_t kChunk = 1 << 20, kChunks = kr::bench::sized<size_t>(256, 8);
  std::vector<std::vector<uint8_t>> chunks(kChunks, std::vector<uint8_t>(kChunk));
  std::vector<ChunkId> ids(kChunks);
  for (size_t i = 0; i < kChunks; ++i) {
    kr::bench::fill_random(chunks[i], 0x9E3779B97F4A7C15ull + i);
    // Filling and naming happen ahead of the clock, so the timed loop below holds sealing alone.
    ids[i] = crypto::chunk_id(created->keys, chunks[i]);
  }
  crypto::seal_chunk(created->keys, ids[0], chunks[0]);  // warm-up
  size_t sealed_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kChunks; ++i) sealed_bytes += crypto::seal_chunk(created->keys, ids[i], chunks[i]).size();
  double s = kr::bench::seconds_since(t0);
  // Summing the sizes uses every result, and a total below the input size fails the bench.
  if (sealed_bytes < kChunks * kChunk) return 1;
  // 256 chunks are 268,435,456 bytes, so 2 seconds would give about 134 MB/s.
  kr::bench::figure("seal_chunk_mbps", kChunks * kChunk / s / 1e6, "MB/s");

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
