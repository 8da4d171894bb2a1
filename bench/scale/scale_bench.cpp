// A large folder through its whole life on a folder vault on the local disk:
// the first sync (push) of a generated tree of small files (1 to 4 KiB, 100
// to a folder), the other computer's first pull, the vault scan with its
// chunk table, a restart, journal compaction, garbage collection and a
// restart after both. Each operation runs in a child process of its own, so
// that its peak resident size is its own: the figures are time per file for
// push and pull and the peak RSS of every operation, per folder size.
//
//   KESTRUNE_BENCH_SCALE=20000,200000   the folder sizes (the default); a
//                                       short run takes 400 files
//   KESTRUNE_BENCH_MALLOC=default       the allocator's own settings, not
//                                       the program's
//   bench_scale DIR N                   for a profiler: the tree, vault and
//                                       states left in DIR after the pull
//   bench_scale DIR N OPERATION         then one operation (pull into an empty
//                                       b, vault_scan, start, start_b,
//                                       compaction, collection) in this
//                                       process
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"
#include "engine/lib/engine_impl.h"
#include "platform/host.h"
#include "store/backend/folder_storage.h"
#include "store/gc/gc.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "support/figure.h"
#include "../../tests/support/engine_harness.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;

namespace {

std::vector<size_t> sizes() {
  if (bench::short_run()) return {400};
  const char* v = std::getenv("KESTRUNE_BENCH_SCALE");
  std::string text = v && *v ? v : "20000,200000";
  std::vector<size_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (size_t n = std::strtoull(part.c_str(), nullptr, 10)) out.push_back(n);
  return out;
}

// "20k" for 20000, the plain number otherwise: part of a figure's name.
std::string label(size_t n) { return n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n); }

void write_tree(const fs::path& root, size_t n) {
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < n; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 10000)) / ("e" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    buf.resize(1024 + (i * 2654435761u) % 3072);
    bench::fill_random(buf, 0x5eed0000 + i);
    std::ofstream(dir / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
        .write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
}

std::shared_ptr<const store::Vault> open_vault(const fs::path& dir) {
  auto v = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(dir.string()), "test passphrase");
  if (!v) {
    std::fprintf(stderr, "vault: %s\n", v.error().display().c_str());
    return nullptr;
  }
  return std::make_shared<const store::Vault>(std::move(*v));
}

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
};

// Runs `op` in a child process: its time (as the child measured it, from its
// own start of the work) and the child's peak resident size.
Measured in_child(const char* what, const std::function<bool(double& seconds)>& op) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    // The peak starts from here, not from what the parent held at the fork.
    std::ofstream("/proc/self/clear_refs") << "5";
    double s = 0;
    bool ok = op(s);
    std::fflush(stdout);
    std::fflush(stderr);
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  (void)!::read(fds[0], &m.seconds, sizeof m.seconds);
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  if (!m.ok) std::fprintf(stderr, "%s failed (status %d)\n", what, status);
  std::fprintf(stderr, "%s: %.1f s, peak %.0f MiB\n", what, m.seconds, m.peak_mb);
  return m;
}

// Events by kind, then forgotten: the harness keeps every event, which at
// this size would be most of the process.
size_t take(test::EngineHarness& h, std::string_view kind) {
  size_t n = 0;
  for (const engine::Event& e : h.events)
    if (e.kind_word() == kind) ++n;
  h.events.clear();
  return n;
}

bool start(test::EngineHarness& h, const fs::path& root, const fs::path& state, const fs::path& vault_dir,
           const char* device) {
  auto vault = open_vault(vault_dir);
  if (!vault) return false;
  auto r = h.start(root, state, vault, device);
  if (!r) std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
  return r.has_value();
}

bool push(const fs::path& t, size_t n, double& s) {
  auto t0 = std::chrono::steady_clock::now();
  test::EngineHarness h;
  if (!start(h, t / "a", t / "state-a" / "state.db", t / "vault", "dev-a")) return false;
  size_t captured = take(h, "captured");
  h.clock.advance(engine::Duration::seconds(120));
  for (int i = 0; i < 100000 && h.engine->settle().pending() > 0; ++i) {
    h.pass();
    captured += take(h, "captured");
    h.clock.advance(engine::Duration::seconds(1));
  }
  std::fprintf(stderr, "push: captured in %.1f s\n", bench::seconds_since(t0));
  // As the harness waits for the uploads, but without listing the rows not
  // yet uploaded at every turn: at this size that listing would be the figure.
  for (int i = 0; i < 2; ++i) {
    h.clock.advance(engine::Duration::seconds(3));
    h.pass();
  }
  while (!h.engine->in_flight().empty() || h.engine->upload_queue() > 0) {
    h.engine->upload_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  captured += take(h, "captured");
  s = bench::seconds_since(t0);
  auto waiting = h.engine->db().unuploaded_paths();
  if (!waiting || !waiting->empty()) std::fprintf(stderr, "not every file was uploaded\n");
  if (!waiting || !waiting->empty()) return false;
  if (captured != n) std::fprintf(stderr, "captured %zu of %zu\n", captured, n);
  h.engine->shutdown();
  return captured == n;
}

bool pull(const fs::path& t, size_t n, double& s) {
  fs::create_directories(t / "b");
  auto t0 = std::chrono::steady_clock::now();
  test::EngineHarness h;
  if (!start(h, t / "b", t / "state-b" / "state.db", t / "vault", "dev-b")) return false;
  size_t applied = take(h, "applied");
  for (int i = 0; i < 100000 && applied < n; ++i) {
    h.clock.advance(engine::Duration::seconds(1));
    h.pass();
    applied += take(h, "applied");
  }
  s = bench::seconds_since(t0);
  if (applied != n) std::fprintf(stderr, "applied %zu of %zu\n", applied, n);
  h.engine->shutdown();
  return applied == n;
}

// A restart of the computer that pushed (a) or of the one that pulled (b).
bool restart(const fs::path& t, double& s, char side = 'a') {
  auto t0 = std::chrono::steady_clock::now();
  test::EngineHarness h;
  const std::string d(1, side);
  if (!start(h, t / d, t / ("state-" + d) / "state.db", t / "vault", ("dev-" + d).c_str())) return false;
  h.pass();
  s = bench::seconds_since(t0);
  h.engine->shutdown();
  return true;
}

bool vault_scan(const fs::path& t, double& s) {
  auto vault = open_vault(t / "vault");
  if (!vault) return false;
  auto t0 = std::chrono::steady_clock::now();
  auto indexed = vault->scan_index();
  s = bench::seconds_since(t0);
  return indexed.has_value();
}

bool compact(const fs::path& t, double& s) {
  auto vault = open_vault(t / "vault");
  if (!vault) return false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = vault->compact_journal("dev-a", 1, std::chrono::hours(24 * 365), now_ms(), store::AgeJudgement{0, {}});
  s = bench::seconds_since(t0);
  if (!r) std::fprintf(stderr, "compaction: %s\n", r.error().display().c_str());
  return r && r->compacted();
}

bool collect(const fs::path& t, double& s) {
  auto vault = open_vault(t / "vault");
  if (!vault) return false;
  std::unordered_map<std::string, int64_t> seen;
  store::gc::GcOptions options;
  options.age.held_ms = 0;
  options.min_age = std::chrono::milliseconds(0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = vault->gc(options, seen, "dev-a", now_ms());
  s = bench::seconds_since(t0);
  if (!r) std::fprintf(stderr, "collection: %s\n", r.error().display().c_str());
  return r.has_value();
}

bool scale(size_t n) {
  test::TempDir temp;
  const fs::path& t = temp.path();
  fs::create_directories(t / "a");
  if (!test::make_folder_vault(t / "vault")) return false;
  auto w0 = std::chrono::steady_clock::now();
  write_tree(t / "a", n);
  std::fprintf(stderr, "%zu files written in %.1f s\n", n, bench::seconds_since(w0));
  const std::string at = "scale_" + label(n) + "_";
  auto rss = [&](const char* op, const Measured& m) {
    bench::figure((at + op + "_peak_mib").c_str(), m.peak_mb, "MiB");
    return m.ok;
  };
  Measured m = in_child("push", [&](double& s) { return push(t, n, s); });
  if (!m.ok) return false;
  bench::figure((at + "push_ms_per_file").c_str(), m.seconds * 1e3 / static_cast<double>(n), "ms");
  rss("push", m);
  m = in_child("pull", [&](double& s) { return pull(t, n, s); });
  if (!m.ok) return false;
  bench::figure((at + "pull_ms_per_file").c_str(), m.seconds * 1e3 / static_cast<double>(n), "ms");
  rss("pull", m);
  bool ok = rss("vault_scan", in_child("vault scan", [&](double& s) { return vault_scan(t, s); }));
  ok &= rss("start", in_child("start", [&](double& s) { return restart(t, s); }));
  ok &= rss("compaction", in_child("compaction", [&](double& s) { return compact(t, s); }));
  ok &= rss("collection", in_child("collection", [&](double& s) { return collect(t, s); }));
  ok &= rss("start_after_compaction", in_child("start after compaction", [&](double& s) { return restart(t, s); }));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program itself starts, unless the allocator's own settings are
  // asked for (KESTRUNE_BENCH_MALLOC=default), to tell its share apart.
  if (const char* m = std::getenv("KESTRUNE_BENCH_MALLOC"); !m || std::string_view(m) != "default")
    kr::platform::keep_freed_memory_for_reuse();
  if (argc >= 3) {
    const fs::path dir = argv[1];
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    double s = 0;
    bool ok = false;
    if (argc == 3) {
      fs::create_directories(dir / "a");
      ok = test::make_folder_vault(dir / "vault") != nullptr;
      if (ok) write_tree(dir / "a", n);
      ok = ok && push(dir, n, s) && pull(dir, n, s);
    } else {
      const std::string op = argv[3];
      ok = op == "pull"         ? pull(dir, n, s)
           : op == "vault_scan" ? vault_scan(dir, s)
           : op == "start"    ? restart(dir, s)
           : op == "start_b"  ? restart(dir, s, 'b')
           : op == "compaction" ? compact(dir, s)
           : op == "collection" ? collect(dir, s)
                                : false;
    }
    std::fprintf(stderr, "%.1f s, peak %.0f MiB\n", s, bench::peak_rss_mb());
    return ok ? 0 : 1;
  }
  int r = 0;
  for (size_t n : sizes())
    if (!scale(n)) r = 1;
  return r;
}
