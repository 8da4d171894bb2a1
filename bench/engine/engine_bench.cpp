// Capture throughput from watcher events to committed versions, incoming
// versions applied on another computer, the first scan of a large folder
// that is already synced, and what the other computer reads from the vault
// for a one-byte edit of a 1 GiB file.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/lib/engine_impl.h"
#include "engine/watch/watcher.h"
#include "platform/dir_listing.h"
#include "platform/fs.h"
#include "support/figure.h"
#include "support/text_set.h"
#include "common/random.h"
#include "../../tests/support/engine_harness.h"
#include "../../tests/support/hooked_storage.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void write_small(const fs::path& p, size_t i) {
  std::ofstream(p, std::ios::binary) << "file number " << i << " with a little content\n";
}

int capture_files() {
  const size_t n = bench::sized<size_t>(10000, 300);
  test::TempDir t;
  fs::path root = t / "root";
  fs::create_directories(root);
  auto vault = test::make_folder_vault(t / "vault");
  if (!vault) return 1;
  auto [tx, rx] = make_channel<engine::WatchEvent>();
  auto watcher = engine::Watcher::start(root.string(), std::move(tx));
  if (!watcher) return 1;
  test::EngineHarness h;
  if (!h.start(root, t / "state" / "state.db", vault)) return 1;

  for (size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) fs::create_directories(root / ("d" + std::to_string(i / 1000)));
    write_small(root / ("d" + std::to_string(i / 1000)) / (std::to_string(i) + ".txt"), i);
  }
  auto first = rx.receive_for(std::chrono::seconds(10));
  if (!first) return 1;
  auto t0 = std::chrono::steady_clock::now();
  h.deliver(*first);
  while (auto e = rx.receive_for(std::chrono::milliseconds(200))) h.deliver(*e);
  // The quiet time, the hot-group hold and the new-file wait pass at once.
  h.clock.advance(engine::Duration::seconds(120));
  for (int i = 0; i < 1000 && h.engine->settle().pending() > 0; ++i) {
    h.pass();
    h.clock.advance(engine::Duration::seconds(1));
  }
  if (!h.wait_uploaded(std::chrono::seconds(120))) return 1;
  double s = bench::seconds_since(t0);
  if (h.of_kind("captured").size() != n) {
    std::map<std::string, size_t> kinds;
    for (const auto& e : h.events) ++kinds[std::string(e.kind_word())];
    for (const auto& [k, c] : kinds) std::fprintf(stderr, "%s: %zu\n", k.c_str(), c);
    return 1;
  }
  watcher->stop();
  bench::figure("capture_files_per_s", n / s, "files/s");
  return 0;
}

// 10,000 small text files (8 KiB each) captured and uploaded by one computer;
// the other pulls them and writes them into its folder. Timed from the pull
// until every file is applied.
// Two computers on a vault in t/vault, their folders t/a and t/b; the second
// one reaches the vault through `storage_b` (a folder storage when null).
bool start_two(const test::TempDir& t, test::EngineHarness& a, test::EngineHarness& b,
               std::unique_ptr<store::Storage> storage_b = nullptr) {
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  auto vault_a = test::make_folder_vault(t / "vault");
  if (!vault_a) return false;
  if (!storage_b) storage_b = std::make_unique<store::FolderStorage>((t / "vault").string());
  auto opened = store::Vault::open_with_passphrase(std::move(storage_b), "test passphrase");
  if (!opened) return false;
  auto vault_b = std::make_shared<const store::Vault>(std::move(*opened));
  return a.start(t / "a", t / "state-a" / "state.db", vault_a, "dev-a") &&
         b.start(t / "b", t / "state-b" / "state.db", vault_b, "dev-b");
}

int apply_files() {
  const size_t n = bench::sized<size_t>(10000, 300);
  test::TempDir t;
  fs::path root_a = t / "a";
  test::EngineHarness a, b;
  if (!start_two(t, a, b)) return 1;

  bench::TextSet text(8192);
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < n; ++i) {
    fs::path dir = root_a / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    text.next(buf);
    fs::path p = dir / (std::to_string(i) + ".txt");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    a.touched(p);
  }
  a.run_for(engine::Duration::seconds(62));
  if (!a.wait_uploaded(std::chrono::seconds(120)) || a.of_kind("captured").size() != n) return 1;

  // The first computer's files and the vault lie on this disk too: written
  // out before the clock starts, as they would be on a computer of their
  // own, so that the apply's own sync waits only for what it wrote.
  (void)platform::sync_file_system((t / "b").string());
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = thread_cpu_seconds();
  // Past the pull interval: the pull, then inbox passes until every file is in.
  b.run_for(engine::Duration::seconds(35));
  for (int i = 0; i < 1000 && b.of_kind("applied").size() < n; ++i) {
    b.pass();
    b.clock.advance(engine::Duration::seconds(1));
  }
  double s = bench::seconds_since(t0);
  // The passes run on this thread: its processor time tells the pass's own
  // cost apart from waiting, which a busy machine makes most of the figure.
  std::fprintf(stderr, "the passes' thread: %.0f us of processor time per file, %.0f us of wall time\n",
               (thread_cpu_seconds() - cpu0) / n * 1e6, s / n * 1e6);
  if (b.of_kind("applied").size() != n) {
    std::fprintf(stderr, "applied %zu of %zu\n", b.of_kind("applied").size(), n);
    return 1;
  }
  bench::figure("apply_files_per_s", n / s, "files/s");
  return 0;
}

int initial_scan() {
  const size_t n = bench::sized<size_t>(100000, 2000);
  test::TempDir t;
  fs::path root = t / "root";
  fs::create_directories(root);
  auto vault = test::make_folder_vault(t / "vault");
  if (!vault) return 1;
  fs::path state = t / "state" / "state.db";
  {
    auto db = state::open(state);
    if (!db || !db->meta_set("repo_id", vault->repo_id) || !db->meta_set("versions_ready", "1")) return 1;
    if (!db->execute_batch("BEGIN IMMEDIATE")) return 1;
    for (size_t i = 0; i < n; ++i) {
      std::string dir = "d" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(root / dir);
      std::string rel = dir + "/" + std::to_string(i) + ".txt";
      write_small(root / rel, i);
      std::optional<platform::ListedEntry> e;
      if (platform::system_lister().stat_entry((root / rel).string(), e) || !e) return 1;
      int64_t ns = e->modified_ns;
      int64_t size = static_cast<int64_t>(e->size);
      store::VersionVector vv({{"dev-a", 1}});
      if (!db->record_capture(rel, size, ns, state::Hash{1}, {vv, "dev-a", 1, {}}) ||
          !db->mark_uploaded(rel, state::Hash{1}, vv))
        return 1;
    }
    if (!db->execute_batch("COMMIT")) return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  test::EngineHarness h;
  if (!h.start(root, state, vault)) return 1;
  double s = bench::seconds_since(t0);
  auto scanned = h.of_kind("scanned");
  if (scanned.size() != 1 || !scanned[0].detail.starts_with(std::to_string(n) + " files, 0 to check")) {
    std::fprintf(stderr, "unexpected scan: %s\n", scanned.empty() ? "none" : scanned[0].detail.c_str());
    return 1;
  }
  bench::figure("initial_scan_files_per_s", n / s, "files/s");
  return 0;
}

bool same_content(const fs::path& x, const fs::path& y) {
  std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
  std::vector<char> ba(1u << 20), bb(1u << 20);
  while (a && b) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (a.gcount() != b.gcount() || !std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin())) return false;
  }
  return !a && !b;
}

// A 1 GiB file synced, then one byte of it changed in the middle: the bytes
// the second computer reads from the vault to apply the edit.
int big_edit() {
  const size_t size = bench::sized<size_t>(size_t{1} << 30, 16u << 20);
  test::TempDir t;
  fs::path root_a = t / "a", root_b = t / "b";
  std::atomic<uint64_t> read{0};
  auto storage = std::make_unique<test::HookedStorage>(
      std::make_unique<store::FolderStorage>((t / "vault").string()), nullptr,
      [&read](std::string_view, size_t bytes) -> std::optional<store::Error> {
        read += bytes;
        return std::nullopt;
      });
  test::EngineHarness a, b;
  if (!start_two(t, a, b, std::move(storage))) return 1;

  fs::path file = root_a / "disk.img";
  {
    std::vector<uint8_t> block(8u << 20);
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < size; done += block.size()) {
      random_bytes(block);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  // Captured, uploaded, pulled and applied: the second computer's applied
  // events reach `n`.
  auto arrive = [&](size_t n) {
    a.touched(file);
    a.run_for(engine::Duration::seconds(62));
    if (!a.wait_uploaded(std::chrono::seconds(600))) return false;
    b.run_for(engine::Duration::seconds(35));
    for (int i = 0; i < 100 && b.of_kind("applied").size() < n; ++i) {
      b.pass();
      b.clock.advance(engine::Duration::seconds(1));
    }
    return b.of_kind("applied").size() >= n;
  };
  if (!arrive(1)) return 1;
  {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    io.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    io.seekp(static_cast<std::streamoff>(size / 2));
    io.write(&c, 1);
  }
  read = 0;
  if (!arrive(2)) return 1;
  if (!same_content(root_b / "disk.img", file)) {
    std::fprintf(stderr, "the edited file differs on the second computer\n");
    return 1;
  }
  bench::figure("big_edit_vault_read_mib", static_cast<double>(read.load()) / (1u << 20), "MiB");
  return 0;
}

}  // namespace

// With an argument, only the benchmark of that figure runs.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "capture_files_per_s")
    if (int r = capture_files()) return r;
  if (only.empty() || only == "apply_files_per_s")
    if (int r = apply_files()) return r;
  if (only.empty() || only == "big_edit_vault_read_mib")
    if (int r = big_edit()) return r;
  if (only.empty() || only == "initial_scan_files_per_s") return initial_scan();
  return 0;
}
