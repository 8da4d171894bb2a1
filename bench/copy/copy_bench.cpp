// Copying a synced folder out of its folder vault as the page's copy does:
// the copy job loads the folder's saved key, scans the vault and writes every
// current file into an empty folder, the clock running from copy::start until
// its progress is finished. The folder holds 1 GiB of text files (4 MiB each,
// from the system's headers and documentation, like the ingest benchmark's
// text set); BENCH_COPY_MB makes it smaller for a quick run.
//
// restore_mbps is restore_all alone on the same vault and files (opening the
// vault from the saved key and scanning it included), so the two figures read
// side by side show what the job adds around the restore.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "account/connection.h"
#include "app/copy/copy.h"
#include "common/blake3.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/figure.h"
#include "support/text_set.h"

namespace fs = std::filesystem;
using namespace kr;

namespace {

constexpr size_t kFileBytes = size_t{4} << 20;
constexpr const char* kPassphrase = "a bench passphrase";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

size_t folder_bytes() {
  const char* mb = std::getenv("BENCH_COPY_MB");
  size_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : bench::sized<size_t>(1024, 8);
  return std::max<size_t>(n, 4) << 20;
}

// Every file straight into the vault through the writer, as the engine's
// capture would leave them.
void fill_vault(const std::string& synced, size_t total) {
  auto conn = account::load(synced);
  if (!conn || !*conn) fail("loading the folder's vault");
  auto w = store::Writer::create((*conn)->vault, (*conn)->device_id, {});
  if (!w) fail("starting the writer: " + w.error().display());
  bench::TextSet source(kFileBytes);
  std::vector<uint8_t> content;
  int64_t at = 1700000000000;
  for (size_t i = 0; i * kFileBytes < total; ++i) {
    source.next(content);
    store::CapturedFile c;
    c.path = "dir" + std::to_string(i % 16) + "/t" + std::to_string(i) + ".txt";
    c.size = content.size();
    c.modified_ns = ++at * 1000000;
    c.hash = blake3::hash(content);
    c.vv = store::VersionVector({{(*conn)->device_id, uint64_t(at)}});
    c.at_ms = at;
    if (auto r = (*w)->add_file(c, store::FileContent::buffer(content)); !r) fail("adding: " + r.error().display());
    if (auto r = (*w)->commit_if_due(std::chrono::seconds(2)); !r) fail("committing: " + r.error().display());
  }
  if (auto r = (*w)->finish(std::chrono::minutes(10)); !r) fail("finishing the writer: " + r.error().display());
}

double restore_secs(const std::string& synced, const fs::path& out, uint64_t& bytes) {
  auto t0 = std::chrono::steady_clock::now();
  auto conn = account::load(synced);
  if (!conn || !*conn) fail("loading the folder's vault");
  auto scan = (*conn)->vault->scan_index();
  if (!scan) fail("scanning the vault: " + scan.error().display());
  std::vector<const store::FileVersion*> versions;
  for (const store::FileVersion& v : scan->versions) versions.push_back(&v);
  std::atomic<bool> stop{false};
  auto summary = store::restore::restore_all(*(*conn)->vault, *scan, versions, out.string(), false, {}, stop);
  if (!summary) fail("restoring: " + summary.error().display());
  bytes = summary->bytes;
  return bench::seconds_since(t0);
}

double copy_secs(const std::string& synced, const fs::path& out, uint64_t& bytes) {
  config::Config config;
  config.folders.push_back({synced, false});
  auto job = std::make_shared<copy::Job>();
  auto t0 = std::chrono::steady_clock::now();
  if (auto r = copy::start(job, config, synced, "", out.string()); !r) fail("starting the copy: " + r.error().text());
  std::optional<copy::CopyProgress> p;
  while (!(p = copy::progress(*job)) || !p->finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = bench::seconds_since(t0);
  if (p->error) fail("copying: " + *p->error);
  bytes = p->bytes_done;
  return secs;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("kestrune-bench-copy-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("KESTRUNE_HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::string synced = (root / "synced").string(), vault = (root / "vault").string();
  fs::create_directories(synced);
  fs::create_directories(vault);
  if (auto r = account::create_vault({vault, {}}, kPassphrase); !r) fail("creating the vault: " + r.error().text());
  if (auto r = account::connect(synced, {vault, {}}, account::Credential::passphrase(kPassphrase), "bench"); !r)
    fail("tying the folder: " + r.error().text());
  size_t total = folder_bytes();
  fill_vault(synced, total);

  uint64_t restored = 0, copied = 0;
  double restore = restore_secs(synced, root / "restored", restored);
  fs::remove_all(root / "restored");
  double copy = copy_secs(synced, root / "copied", copied);
  fs::remove_all(root);
  if (restored != copied || copied < total) fail("the copy and the restore wrote different amounts");

  bench::figure("restore_mbps", restored / 1e6 / restore, "MB/s");
  bench::figure("copy_out_mbps", copied / 1e6 / copy, "MB/s");
  return 0;
}
