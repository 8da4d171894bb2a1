// Restoring a 1 GiB text data set (copies of /usr/include, each copy made
// unique so that deduplication does not flatter the writer) that the Writer
// stored in a folder vault on local disk: the vault is reopened, scanned and
// every version restored into an empty folder with one planned reader.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/blake3.h"
#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/figure.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::store;

namespace {

constexpr size_t kSetBytes = size_t{1} << 30;
constexpr size_t kFileBytes = size_t{64} << 20;

std::string include_text() {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied)) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  if (all.empty()) all = "int main(void) { return 0; }\n";
  return all;
}

[[noreturn]] void fail(const std::string& what, const Error& e) {
  std::cerr << what << ": " << e.display() << "\n";
  std::exit(1);
}

// Writes the set straight through the writer; returns the bytes written.
uint64_t fill_vault(const fs::path& dir) {
  auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.string()), "bench", crypto::KdfCost{64, 1, 1});
  if (!v) fail("creating the vault", v.error());
  auto vault = std::make_shared<const Vault>(std::move(*v));
  auto w = Writer::create(vault, "bench", {});
  if (!w) fail("starting the writer", w.error());

  const std::string text = include_text();
  std::vector<uint8_t> buf;
  size_t pos = 0, copy = 0;
  uint64_t total = 0;
  for (size_t i = 0; i * kFileBytes < kSetBytes; ++i) {
    buf.clear();
    while (buf.size() < kFileBytes) {
      size_t n = std::min(kFileBytes - buf.size(), text.size() - pos);
      size_t start = buf.size();
      buf.insert(buf.end(), text.begin() + pos, text.begin() + pos + n);
      // one letter in 8191 depends on the copy: every chunk is new
      for (size_t k = start; k < buf.size(); k += 8191) buf[k] = static_cast<uint8_t>('a' + (copy + k) % 26);
      pos += n;
      if (pos == text.size()) pos = 0, ++copy;
    }
    CapturedFile c;
    c.path = "src/t" + std::to_string(i) + ".txt";
    c.size = buf.size();
    c.modified_ns = 1700000000000000000 + int64_t(i);
    c.hash = blake3::hash(buf);
    c.vv = VersionVector({{"bench", i + 1}});
    c.at_ms = 1;
    if (auto r = (*w)->add_file(c, FileContent::buffer(buf)); !r) fail("adding " + c.path, r.error());
    if (auto r = (*w)->commit(); !r) fail("committing", r.error());
    total += buf.size();
  }
  auto reports = (*w)->finish(std::chrono::minutes(10));
  if (!reports) fail("finishing the writer", reports.error());
  return total;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("kestrune-bench-restore-" + std::to_string(::getpid()));
  fs::create_directories(root);
  uint64_t total = fill_vault(root / "vault");

  auto t0 = std::chrono::steady_clock::now();
  auto vault = Vault::open_with_passphrase(std::make_unique<FolderStorage>((root / "vault").string()), "bench");
  if (!vault) fail("opening the vault", vault.error());
  auto scan = vault->scan_index();
  if (!scan) fail("scanning the vault", scan.error());
  double scan_secs = bench::seconds_since(t0);

  std::vector<const FileVersion*> versions;
  for (const FileVersion& v : scan->versions) versions.push_back(&v);
  std::atomic<bool> stop{false};
  auto t1 = std::chrono::steady_clock::now();
  auto summary = restore::restore_all(*vault, *scan, versions, (root / "out").string(), false, {}, stop);
  double secs = bench::seconds_since(t1);
  if (!summary) fail("restoring", summary.error());
  if (summary->bytes != total) {
    std::cerr << "restored " << summary->bytes << " of " << total << " bytes\n";
    return 1;
  }
  double rss = bench::peak_rss_mb();
  fs::remove_all(root);

  bench::figure("restore_mbps", total / 1e6 / secs, "MB/s");
  bench::figure("restore_fetched_of_stored_pct", 100.0 * summary->fetched / total, "%");
  bench::figure("restore_scan_ms", scan_secs * 1000, "ms");
  bench::figure("restore_peak_rss_mb", rss, "MB");
  return 0;
}
