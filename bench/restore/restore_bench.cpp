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
#include "support/text_set.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::store;

namespace {

// The set size divided by the file size gives the number of files: 1 GiB / 64 MiB = 16.
constexpr size_t kSetBytes = size_t{1} << 30;
constexpr size_t kFileBytes = size_t{64} << 20;

// Never returns, so callers may use a result's value right after the check without a branch of
// their own.
[[noreturn]] void fail(const std::string& what, const Error& e) {
  std::cerr << what << ": " << e.display() << "\n";
  std::exit(1);
}

// Writes the set straight through the writer; returns the bytes written.
uint64_t fill_vault(const fs::path& dir) {
  auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.string()), "bench", crypto::KdfCost{64, 1, 1});
  if (!v) fail("creating the vault", v.error());
  // The vault moves into shared ownership because the writer takes it as a shared pointer.
  auto vault = std::make_shared<const Vault>(std::move(*v));
  auto w = Writer::create(vault, "bench", {});
  if (!w) fail("starting the writer", w.error());

  bench::TextSet text(kFileBytes);
  std::vector<uint8_t> buf;
  uint64_t total = 0;
  // Runs for i = 0 to 15 and stops at 16, where 16 * 64 MiB is no longer below 1 GiB. The total
  // adds up the real buffer sizes, and main later compares the restored bytes with it.
  for (size_t i = 0; i * kFileBytes < kSetBytes; ++i) {
    text.next(buf);
    CapturedFile c;
    c.path = "src/t" + std::to_string(i) + ".txt";
    c.size = buf.size();
    c.modified_ns = 1700000000000000000 + int64_t(i);
    // The hash, the size and the content handed to add_file must all come from the same buffer, so
    // they are taken after next has filled it.
    c.hash = blake3::hash(buf);
    c.vv = VersionVector({{"bench", i + 1}});
    c.at_ms = 1;
    if (auto r = (*w)->add_file(c, FileContent::buffer(buf)); !r) fail("adding " + c.path, r.error());
    if (auto r = (*w)->commit(); !r) fail("committing", r.error());
    total += buf.size();
  }
  // The writer is finished before the function returns, since main reopens the same folder
  // straight afterwards.
  auto reports = (*w)->finish(std::chrono::minutes(10));
  if (!reports) fail("finishing the writer", reports.error());
  return total;
}

}  // namespace

int main() {
  // The process id keeps runs at the same time in folders of their own.
  fs::path root = fs::temp_directory_path() / ("kestrune-bench-restore-" + std::to_string(::getpid()));
  fs::create_directories(root);
  uint64_t total = fill_vault(root / "vault");

  auto t0 = std::chrono::steady_clock::now();
  // The passphrase must match the one given to create_fresh. The scan figure covers this opening
  // as well as the index scan.
  auto vault = Vault::open_with_passphrase(std::make_unique<FolderStorage>((root / "vault").string()), "bench");
  if (!vault) fail("opening the vault", vault.error());
  auto scan = vault->scan_index();
  if (!scan) fail("scanning the vault", scan.error());
  double scan_secs = bench::seconds_since(t0);

  std::vector<const FileVersion*> versions;
  // These pointers lead into scan->versions, so the scan must stay alive and its list unchanged
  // until the restore is done.
  for (const FileVersion& v : scan->versions) versions.push_back(&v);
  std::atomic<bool> stop{false};
  auto t1 = std::chrono::steady_clock::now();
  auto summary = restore::restore_all(*vault, *scan, versions, (root / "out").string(), false, {}, stop);
  double secs = bench::seconds_since(t1);
  if (!summary) fail("restoring", summary.error());
  // A restore that reports success but a different byte count ends here, before any figure is
  // printed.
  if (summary->bytes != total) {
    std::cerr << "restored " << summary->bytes << " of " << total << " bytes\n";
    return 1;
  }
  double rss = bench::peak_rss_mb();
  fs::remove_all(root);

  // Decimal megabytes: 1,073,741,824 bytes in 2 s give about 537 MB/s.
  bench::figure("restore_mbps", total / 1e6 / secs, "MB/s");
  // The divisor is the size of the source text, so 50 means that half as many bytes were fetched
  // as were restored.
  bench::figure("restore_fetched_of_stored_pct", 100.0 * summary->fetched / total, "%");
  bench::figure("restore_scan_ms", scan_secs * 1000, "ms");
  bench::figure("restore_peak_rss_mb", rss, "MB");
  return 0;
}
