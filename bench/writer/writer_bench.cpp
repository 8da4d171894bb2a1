// The writer over a 1 GiB data set into a folder vault on local disk: random
// bytes, and source text (copies of /usr/include, each copy made unique so
// that deduplication does not flatter the figure). Everything runs pinned to
// one core; the stages the writer is built from are measured alone over the
// same text in 1 MiB pieces for comparison.
//
// The runner thread (chunking, naming, compressing, sealing) and the stages
// run pinned to one core; the upload thread, which only writes files, may
// run on another, as it does in the program.
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/blake3.h"
#include "store/backend/folder_storage.h"
#include "store/crypto/seal.h"
#include "store/repo/vault.h"
#include "store/writer/writer.h"
#include "support/figure.h"
#include "support/text_set.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::store;

namespace {

constexpr size_t kSetBytes = size_t{1} << 30;
constexpr size_t kFileBytes = size_t{64} << 20;
constexpr size_t kPiece = size_t{1} << 20;

struct DataFile {
  fs::path path;
  uint64_t size = 0;
  blake3::Digest hash{};
};

std::string numbered(const char* prefix, size_t i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

DataFile write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return DataFile{path, bytes.size(), blake3::hash(bytes)};
}

std::vector<DataFile> random_set(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<DataFile> files;
  std::vector<uint8_t> buf(kFileBytes);
  for (size_t i = 0; i * kFileBytes < kSetBytes; ++i) {
    bench::fill_random(buf, 0x1234 + i);
    files.push_back(write_file(dir / numbered("r", i), buf));
  }
  return files;
}

std::vector<DataFile> text_set(const fs::path& dir) {
  fs::create_directories(dir);
  bench::TextSet text(kFileBytes);
  std::vector<DataFile> files;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i * kFileBytes < kSetBytes; ++i) {
    text.next(buf);
    files.push_back(write_file(dir / numbered("t", i), buf));
  }
  return files;
}

std::shared_ptr<const Vault> make_vault(const fs::path& dir) {
  fs::create_directories(dir);
  auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.string()), "bench", crypto::KdfCost{64, 1, 1});
  if (!v) {
    std::cerr << "creating the vault: " << v.error().display() << "\n";
    std::exit(1);
  }
  return std::make_shared<const Vault>(std::move(*v));
}

void pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

double writer_mbps(const fs::path& vault_dir, const std::vector<DataFile>& files) {
  auto vault = make_vault(vault_dir);
  pin_this_thread(-1);  // the upload thread inherits this
  auto t0 = std::chrono::steady_clock::now();
  auto w = Writer::create(vault, "bench", {});
  if (!w) std::exit(1);
  pin_this_thread(0);
  uint64_t total = 0;
  for (const DataFile& f : files) {
    std::ifstream in(f.path, std::ios::binary);
    CapturedFile c;
    c.path = f.path.filename().string();
    c.size = f.size;
    c.hash = f.hash;
    c.at_ms = 1;
    auto added = (*w)->add_file(c, FileContent::stream(in));
    if (!added || !(*w)->commit()) {
      std::cerr << "adding " << c.path << " failed\n";
      std::exit(1);
    }
    total += f.size;
  }
  auto reports = (*w)->finish(std::chrono::minutes(10));
  double secs = bench::seconds_since(t0);
  size_t committed = 0;
  for (const auto& r : reports.value()) committed += std::holds_alternative<UploadReport::Committed>(r.value);
  if (committed == 0) std::exit(1);
  return total / 1e6 / secs;
}

// One stage over every file of the set in 1 MiB pieces.
template <class Stage>
double stage_mbps(const std::vector<DataFile>& files, Stage&& stage) {
  std::vector<uint8_t> piece(kPiece);
  double secs = 0;
  uint64_t total = 0;
  for (const DataFile& f : files) {
    std::ifstream in(f.path, std::ios::binary);
    while (in.read(reinterpret_cast<char*>(piece.data()), piece.size()) || in.gcount() > 0) {
      std::span<const uint8_t> p(piece.data(), static_cast<size_t>(in.gcount()));
      auto t0 = std::chrono::steady_clock::now();
      stage(p);
      secs += bench::seconds_since(t0);
      total += p.size();
    }
  }
  return total / 1e6 / secs;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("kestrune-bench-writer-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto random = random_set(root / "random");
  auto text = text_set(root / "text");
  // The data sets were built in memory; the peak that counts is the writer's.
  std::ofstream("/proc/self/clear_refs") << "5";

  double random_mbps = writer_mbps(root / "vault-random", random);
  fs::remove_all(root / "vault-random");
  double text_mbps = writer_mbps(root / "vault-text", text);
  fs::remove_all(root / "vault-text");
  double rss = bench::peak_rss_mb();

  pin_this_thread(0);
  crypto::VaultKeys keys = crypto::VaultKeys::derive(crypto::MasterKey::random());
  volatile uint8_t sink = 0;
  double b3 = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = blake3::keyed_hash(keys.chunk_id, p)[0]; });
  double zstd = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = crypto::compress(p)[0]; });
  uint8_t aad[32] = {};
  double seal = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = crypto::seal(keys.chunk, aad, p)[0]; });
  (void)sink;
  fs::remove_all(root);

  bench::figure("writer_random_mbps", random_mbps, "MB/s");
  bench::figure("writer_text_mbps", text_mbps, "MB/s");
  bench::figure("writer_peak_rss_mb", rss, "MB");
  bench::figure("stage_blake3_text_mbps", b3, "MB/s");
  bench::figure("stage_zstd3_text_mbps", zstd, "MB/s");
  bench::figure("stage_seal_text_mbps", seal, "MB/s");
  double slowest = std::min({b3, zstd, seal});
  bench::figure("writer_text_of_slowest_stage_pct", 100.0 * text_mbps / slowest, "%");
  return 0;
}
