// What a user waits for when a large folder first reaches its vault, and when
// it is copied back out: two 1 GiB data sets (256 text files of 4 MiB from the
// system's headers and documentation; 64 random files of 16 MiB) go through
// the engine's capture path (a gentle read that hashes the whole file,
// Writer::add_owned_file, a commit whenever one is due, finish) into a fresh folder
// vault with the default key costs, the clock running from the vault's open;
// restoring opens the vault, scans it and restores every version into an
// empty folder. The stages the writer is built from are measured alone beside,
// the disk among them: synced pack puts alone, the most an ingest of
// incompressible data can reach here.
//
// restic (on one thread and on all cores), borg (zstd level 3) and
// `zstd -3 -T1` run on the same files in the same run when they are installed
// (bench/install-peers); every ratio is Kestrune's throughput over the
// peer's, so above 1 means Kestrune is faster.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "gentle/read.h"
#include "platform/host.h"
#include "platform/process.h"
#include "store/backend/folder_storage.h"
#include "store/crypto/seal.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/figure.h"
#include "support/text_set.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::store;

namespace {

// A short run's sets: 16 MiB each.
const size_t kSetBytes = bench::sized(size_t{1} << 30, size_t{16} << 20);
constexpr size_t kTextFile = size_t{4} << 20;
constexpr size_t kRandomFile = size_t{16} << 20;
constexpr size_t kPiece = size_t{1} << 20;
constexpr const char* kPassphrase = "a bench passphrase";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

struct DataSet {
  fs::path dir;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

// The names of a set's files; write_set makes them.
DataSet plan_set(const fs::path& dir, size_t file_bytes, const char* prefix) {
  DataSet set{dir, {}, 0};
  for (size_t i = 0; i * file_bytes < kSetBytes; ++i) {
    set.files.push_back(dir / (prefix + std::to_string(i)));
    set.bytes += file_bytes;
  }
  return set;
}

void write_set(const DataSet& set, const std::function<void(std::vector<uint8_t>&, size_t)>& fill) {
  fs::create_directories(set.dir);
  std::vector<uint8_t> buf(set.bytes / set.files.size());
  for (size_t i = 0; i < set.files.size(); ++i) {
    fill(buf, i);
    std::ofstream(set.files[i], std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), buf.size());
  }
}

// Runs f in a child process and returns what it returned, so that every run
// starts from the same small process, its peak memory is its own, and its
// heap leaves nothing behind for the next.
template <class T, class F>
T apart(F&& f) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (::pipe(fds) != 0) fail("making a pipe");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("forking");
  if (pid == 0) {
    ::close(fds[0]);
    T r = f();
    bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    std::fflush(nullptr);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  T r{};
  ssize_t got = ::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a run failed");
  return r;
}

// Keeps this process (and the threads it starts) on one core, so that every
// pool sizes itself to one worker.
void one_core() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) fail("reading the affinity mask");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mask)) {
      CPU_ZERO(&mask);
      CPU_SET(cpu, &mask);
      if (::sched_setaffinity(0, sizeof mask, &mask) != 0) fail("keeping to one core");
      return;
    }
  fail("no core in the affinity mask");
}

// Wall and CPU time of one timed run (this process's, or its children's),
// and its peak memory.
struct Timing {
  double wall = 0;
  double cpu = 0;
  double rss_mb = 0;
  double mbps(uint64_t bytes) const { return bytes / 1e6 / wall; }
};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Reads every file below the folders once: what a run reads is in the file
// cache when its clock starts, for every contender alike, whatever the
// system dropped from the cache since the files were written (this virtual
// machine drops cold pages within seconds).
void warm(const fs::path& dir) {
  std::vector<char> piece(kPiece);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    }
  }
}

// Times f on warm input; earlier writes reach the disk first, so that no run
// pays for the one before it.
template <class F>
Timing timed(int who, const fs::path& input, F&& f) {
  warm(input);
  ::sync();
  double c0 = cpu_seconds(who);
  auto t0 = std::chrono::steady_clock::now();
  f();
  Timing t;
  t.wall = bench::seconds_since(t0);
  t.cpu = cpu_seconds(who) - c0;
  t.rss_mb = bench::peak_rss_mb();
  return t;
}

uint64_t tree_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

void fresh_vault(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.string()), kPassphrase);
  if (!v) fail("creating the vault: " + v.error().display());
}

std::shared_ptr<const Vault> open_vault(const fs::path& dir) {
  auto v = Vault::open_with_passphrase(std::make_unique<FolderStorage>(dir.string()), kPassphrase);
  if (!v) fail("opening the vault: " + v.error().display());
  return std::make_shared<const Vault>(std::move(*v));
}

// The engine's capture of every file of the set, one after another.
Timing kestrune_ingest(const DataSet& set, const fs::path& vault_dir, size_t workers) {
  fresh_vault(vault_dir);
  return timed(RUSAGE_SELF, set.dir, [&] {
    auto vault = open_vault(vault_dir);
    WriterOptions options;
    options.workers = workers;
    auto w = Writer::create(vault, "bench", {}, options);
    if (!w) fail("starting the writer: " + w.error().display());
    int64_t at = 1700000000000;
    for (const fs::path& p : set.files) {
      std::vector<uint8_t> content;
      content.reserve(fs::file_size(p));
      platform::prefer_huge_pages(content.data(), content.capacity());
      blake3::Hasher hasher;
      auto read = gentle::read(p.string(), [&](std::span<const uint8_t> block) {
        hasher.update(block);
        content.insert(content.end(), block.begin(), block.end());
        return std::error_code{};
      });
      if (!read || !read->is_complete()) fail("reading " + p.string());
      CapturedFile c;
      c.path = p.filename().string();
      c.size = content.size();
      c.modified_ns = ++at * 1000000;
      c.hash = hasher.finalize();
      c.vv = VersionVector({{"bench", uint64_t(at)}});
      c.at_ms = at;
      if (auto r = (*w)->add_owned_file(c, std::move(content)); !r) fail("adding " + c.path + ": " + r.error().display());
      if (auto r = (*w)->commit_if_due(std::chrono::seconds(2)); !r) fail("committing: " + r.error().display());
    }
    auto reports = (*w)->finish(std::chrono::minutes(10));
    if (!reports) fail("finishing the writer: " + reports.error().display());
    for (const auto& r : *reports)
      if (!std::holds_alternative<UploadReport::Committed>(r.value)) fail("a batch was not committed");
  });
}

struct Restored {
  Timing timing;
  double open_scan_secs = 0;  // of the timing: opening the vault and scanning it
  uint64_t fetched = 0;
};

Restored kestrune_restore(const DataSet& set, const fs::path& vault_dir, const fs::path& out) {
  fs::remove_all(out);
  Restored r;
  r.timing = timed(RUSAGE_SELF, vault_dir, [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto vault = open_vault(vault_dir);
    auto scan = vault->scan_index();
    if (!scan) fail("scanning the vault: " + scan.error().display());
    r.open_scan_secs = bench::seconds_since(t0);
    std::vector<const FileVersion*> versions;
    for (const FileVersion& v : scan->versions) versions.push_back(&v);
    std::atomic<bool> stop{false};
    auto summary = restore::restore_all(*vault, *scan, versions, out.string(), false, {}, stop);
    if (!summary) fail("restoring: " + summary.error().display());
    if (summary->bytes != set.bytes) fail("restored " + std::to_string(summary->bytes) + " bytes of " + std::to_string(set.bytes));
    r.fetched = summary->fetched;
  });
  fs::remove_all(out);
  return r;
}

// --- peers ---

bool installed(const char* program) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", std::string("command -v ") + program};
  spec.discard_output = true;
  auto r = platform::run_process(spec);
  return r && r->exit_code == 0;
}

using Env = std::vector<std::pair<std::string, std::string>>;

void run(std::vector<std::string> argv, const Env& env, const std::string& cwd = "") {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = env;
  spec.cwd = cwd;
  spec.discard_output = true;
  auto r = platform::run_process(spec);
  if (!r) fail("starting " + spec.argv[0] + ": " + r.error().message());
  if (r->exit_code != 0) fail(spec.argv[0] + " " + spec.argv[1] + " failed: " + r->err);
}

template <class F>
Timing timed_child(const fs::path& input, F&& f) {
  return timed(RUSAGE_CHILDREN, input, std::forward<F>(f));
}

struct PeerFigures {
  Timing ingest_text, ingest_random, restore_text;
  uint64_t stored_text = 0;
};

// restic with GOMAXPROCS threads (0: all cores).
PeerFigures restic(const DataSet& text, const DataSet& random, const fs::path& root, int threads) {
  Env env = {{"RESTIC_PASSWORD", kPassphrase}, {"RESTIC_CACHE_DIR", (root / "restic-cache").string()}};
  if (threads > 0) env.emplace_back("GOMAXPROCS", std::to_string(threads));
  PeerFigures f;
  auto ingest = [&](const DataSet& set, const fs::path& repo) {
    fs::remove_all(repo);
    run({"restic", "-q", "-r", repo.string(), "init"}, env);
    return timed_child(set.dir, [&] { run({"restic", "-q", "-r", repo.string(), "backup", set.dir.string()}, env); });
  };
  f.ingest_text = ingest(text, root / "restic-text");
  f.stored_text = tree_bytes(root / "restic-text");
  fs::path out = root / "restic-out";
  f.restore_text = timed_child(root / "restic-text", [&] {
    run({"restic", "-q", "-r", (root / "restic-text").string(), "restore", "latest", "--target", out.string()}, env);
  });
  if (tree_bytes(out) != text.bytes) fail("restic restored a different amount");
  fs::remove_all(out);
  fs::remove_all(root / "restic-text");
  f.ingest_random = ingest(random, root / "restic-random");
  fs::remove_all(root / "restic-random");
  fs::remove_all(root / "restic-cache");
  return f;
}

PeerFigures borg(const DataSet& text, const DataSet& random, const fs::path& root) {
  Env env = {{"BORG_PASSPHRASE", kPassphrase},
             {"BORG_BASE_DIR", (root / "borg-home").string()},
             {"BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes"}};
  PeerFigures f;
  auto ingest = [&](const DataSet& set, const fs::path& repo) {
    fs::remove_all(repo);
    run({"borg", "init", "-e", "repokey-blake2", repo.string()}, env);
    return timed_child(set.dir, [&] {
      run({"borg", "create", "--compression", "zstd,3", repo.string() + "::a", set.dir.filename().string()}, env,
          set.dir.parent_path().string());
    });
  };
  f.ingest_text = ingest(text, root / "borg-text");
  f.stored_text = tree_bytes(root / "borg-text");
  fs::path out = root / "borg-out";
  fs::create_directories(out);
  f.restore_text = timed_child(root / "borg-text", [&] { run({"borg", "extract", (root / "borg-text").string() + "::a"}, env, out.string()); });
  if (tree_bytes(out) != text.bytes) fail("borg restored a different amount");
  fs::remove_all(out);
  fs::remove_all(root / "borg-text");
  f.ingest_random = ingest(random, root / "borg-random");
  fs::remove_all(root / "borg-random");
  fs::remove_all(root / "borg-home");
  return f;
}

Timing zstd_alone(const DataSet& text) {
  std::vector<std::string> argv = {"zstd", "-q", "-3", "-T1", "-c"};
  for (const fs::path& p : text.files) argv.push_back(p.string());
  return timed_child(text.dir, [&] { run(argv, {}); });
}

// One stage over every file of the set in 1 MiB pieces, on this thread.
template <class Stage>
double stage_mbps(const DataSet& set, Stage&& stage) {
  std::vector<uint8_t> piece(kPiece);
  double secs = 0;
  uint64_t total = 0;
  for (const fs::path& f : set.files) {
    std::ifstream in(f, std::ios::binary);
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

// What the disk takes: as many bytes as the random set, in 16 MiB packs put
// through the folder storage by several threads at once, from buffers of the
// writer's kind and each put synced, as the writer's are.
double pack_puts_mbps(const fs::path& dir) {
  constexpr size_t kPack = size_t{16} << 20, kAtOnce = 4;
  fs::remove_all(dir);
  FolderStorage storage(dir.string());
  std::vector<pack::PackBytes> packs(kAtOnce);
  for (size_t i = 0; i < kAtOnce; ++i) {
    std::vector<uint8_t> random(kPack);
    bench::fill_random(random, 0x77 + i);
    packs[i].assign(random.begin(), random.end());
  }
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kAtOnce; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i * kPack < kSetBytes; i += kAtOnce) {
        std::string key = "packs/" + std::to_string(i % 256) + "/p" + std::to_string(i);
        if (!storage.put(key, packs[t])) fail("putting a pack");
      }
    });
  for (std::thread& t : threads) t.join();
  double secs = bench::seconds_since(t0);
  fs::remove_all(dir);
  return kSetBytes / 1e6 / secs;
}

}  // namespace

int main() {
  // As the program does at its start.
  kr::platform::keep_freed_memory_for_reuse();
  fs::path root = fs::temp_directory_path() / ("kestrune-bench-ingest-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const DataSet text = plan_set(root / "text", kTextFile, "t");
  const DataSet random = plan_set(root / "random", kRandomFile, "r");
  apart<int>([&] {
    bench::TextSet source(kTextFile);
    write_set(text, [&](std::vector<uint8_t>& buf, size_t) { source.next(buf); });
    write_set(random, [](std::vector<uint8_t>& buf, size_t i) { bench::fill_random(buf, 0x1234 + i); });
    return 0;
  });

  // BENCH_INGEST_RUNS="text random1 ..." times only the runs it names (and
  // leaves out the stages and the peers), for profiling one of them.
  const char* only = std::getenv("BENCH_INGEST_RUNS");
  auto wanted = [&](const std::string& name) {
    if (!only) return true;
    std::string list = std::string(" ") + only + " ";
    return list.find(" " + name + " ") != std::string::npos;
  };
  Timing text_all, random_all, text_one, random_one;
  if (wanted("text") || wanted("restore_text") || wanted("restore_text1"))
    text_all = apart<Timing>([&] { return kestrune_ingest(text, root / "vault-text", 0); });
  if (wanted("random") || wanted("restore_random"))
    random_all = apart<Timing>([&] { return kestrune_ingest(random, root / "vault-random", 0); });
  if (wanted("text1")) text_one = apart<Timing>([&] { return kestrune_ingest(text, root / "vault-one", 1); });
  fs::remove_all(root / "vault-one");
  if (wanted("random1")) random_one = apart<Timing>([&] { return kestrune_ingest(random, root / "vault-one", 1); });
  fs::remove_all(root / "vault-one");
  uint64_t stored_text = fs::exists(root / "vault-text") ? tree_bytes(root / "vault-text") : 1;

  Restored restore_text, restore_random, restore_text_one;
  if (wanted("restore_text"))
    restore_text = apart<Restored>([&] { return kestrune_restore(text, root / "vault-text", root / "out"); });
  if (wanted("restore_random"))
    restore_random = apart<Restored>([&] { return kestrune_restore(random, root / "vault-random", root / "out"); });
  if (wanted("restore_text1"))
    restore_text_one = apart<Restored>([&] {
      one_core();
      return kestrune_restore(text, root / "vault-text", root / "out");
    });
  fs::remove_all(root / "vault-text");
  fs::remove_all(root / "vault-random");
  if (only) {
    auto show = [](const char* name, const Timing& t, uint64_t bytes) {
      if (t.wall <= 0) return;
      bench::figure((std::string(name) + "_mbps").c_str(), t.mbps(bytes), "MB/s");
      bench::figure((std::string(name) + "_cpu_per_wall").c_str(), t.cpu / t.wall, "x");
      bench::figure((std::string(name) + "_peak_rss_mb").c_str(), t.rss_mb, "MB");
    };
    show("ingest_text", text_all, text.bytes);
    show("ingest_random", random_all, random.bytes);
    show("ingest_text_1worker", text_one, text.bytes);
    show("ingest_random_1worker", random_one, random.bytes);
    show("restore_text", restore_text.timing, text.bytes);
    show("restore_random", restore_random.timing, random.bytes);
    show("restore_text_1core", restore_text_one.timing, text.bytes);
    fs::remove_all(root);
    return 0;
  }

  crypto::VaultKeys keys = crypto::VaultKeys::derive(crypto::MasterKey::random());
  volatile uint8_t sink = 0;
  double b3 = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = blake3::keyed_hash(keys.chunk_id, p)[0]; });
  double zstd = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = crypto::compress(p)[0]; });
  uint8_t aad[32] = {};
  double seal = stage_mbps(text, [&](std::span<const uint8_t> p) { sink = crypto::seal(keys.chunk, aad, p)[0]; });
  (void)sink;
  double puts = pack_puts_mbps(root / "puts");

  // A short run leaves the peers out: their figures are only ever ratios.
  std::optional<PeerFigures> restic1, restic8, borg_f;
  std::optional<Timing> zstd1;
  if (!bench::short_run() && installed("restic")) {
    restic1 = restic(text, random, root, 1);
    restic8 = restic(text, random, root, 0);
  }
  if (!bench::short_run() && installed("borg")) borg_f = borg(text, random, root);
  if (!bench::short_run() && installed("zstd")) zstd1 = zstd_alone(text);
  fs::remove_all(root);

  const uint64_t tb = text.bytes, rb = random.bytes;
  bench::figure("ingest_text_mbps", text_all.mbps(tb), "MB/s");
  bench::figure("ingest_text_cpu_per_wall", text_all.cpu / text_all.wall, "x");
  bench::figure("ingest_random_mbps", random_all.mbps(rb), "MB/s");
  bench::figure("ingest_random_cpu_per_wall", random_all.cpu / random_all.wall, "x");
  bench::figure("ingest_text_1worker_mbps", text_one.mbps(tb), "MB/s");
  bench::figure("ingest_random_1worker_mbps", random_one.mbps(rb), "MB/s");
  bench::figure("ingest_peak_rss_mb", std::max(text_all.rss_mb, random_all.rss_mb), "MB");
  bench::figure("ingest_1worker_peak_rss_mb", std::max(text_one.rss_mb, random_one.rss_mb), "MB");
  bench::figure("ingest_text_stored_of_set_pct", 100.0 * stored_text / tb, "%");
  bench::figure("restore_text_mbps", restore_text.timing.mbps(tb), "MB/s");
  bench::figure("restore_text_cpu_per_wall", restore_text.timing.cpu / restore_text.timing.wall, "x");
  bench::figure("restore_random_mbps", restore_random.timing.mbps(rb), "MB/s");
  bench::figure("restore_text_1core_mbps", restore_text_one.timing.mbps(tb), "MB/s");
  bench::figure("restore_open_scan_ms", restore_text.open_scan_secs * 1000, "ms");
  bench::figure("restore_fetched_of_stored_pct", 100.0 * restore_text.fetched / stored_text, "%");
  bench::figure("restore_peak_rss_mb", std::max(restore_text.timing.rss_mb, restore_random.timing.rss_mb), "MB");
  bench::figure("restore_1core_peak_rss_mb", restore_text_one.timing.rss_mb, "MB");
  bench::figure("stage_blake3_text_mbps", b3, "MB/s");
  bench::figure("stage_zstd3_text_mbps", zstd, "MB/s");
  bench::figure("stage_seal_text_mbps", seal, "MB/s");
  bench::figure("stage_pack_puts_mbps", puts, "MB/s");
  bench::figure("ingest_random_of_pack_puts_pct", 100.0 * random_all.mbps(rb) / puts, "%");
  bench::figure("ingest_text_1worker_of_slowest_stage_pct", 100.0 * text_one.mbps(tb) / std::min({b3, zstd, seal}), "%");

  // Kestrune's throughput over the peer's: the peer's time over Kestrune's.
  auto ratio = [](const char* name, const Timing& ours, const Timing& theirs) {
    bench::figure(name, theirs.wall / ours.wall, "x");
  };
  auto peer = [&](const char* tag, const PeerFigures& p) {
    std::string t(tag);
    bench::figure((t + "_ingest_text_mbps").c_str(), p.ingest_text.mbps(tb), "MB/s");
    bench::figure((t + "_ingest_text_cpu_per_wall").c_str(), p.ingest_text.cpu / p.ingest_text.wall, "x");
    bench::figure((t + "_ingest_random_mbps").c_str(), p.ingest_random.mbps(rb), "MB/s");
    bench::figure((t + "_restore_text_mbps").c_str(), p.restore_text.mbps(tb), "MB/s");
    bench::figure((t + "_stored_text_of_set_pct").c_str(), 100.0 * p.stored_text / tb, "%");
    ratio(("ingest_text_vs_" + t).c_str(), text_all, p.ingest_text);
    ratio(("ingest_random_vs_" + t).c_str(), random_all, p.ingest_random);
    ratio(("restore_text_vs_" + t).c_str(), restore_text.timing, p.restore_text);
  };
  if (restic1) {
    peer("restic1", *restic1);
    // One worker (one core for the restore) against restic on one thread.
    ratio("ingest_text_1worker_vs_restic1", text_one, restic1->ingest_text);
    ratio("ingest_random_1worker_vs_restic1", random_one, restic1->ingest_random);
    ratio("restore_text_1core_vs_restic1", restore_text_one.timing, restic1->restore_text);
  }
  if (restic8) peer("restic8", *restic8);
  if (borg_f) peer("borg", *borg_f);
  if (zstd1) {
    bench::figure("zstd1_text_mbps", zstd1->mbps(tb), "MB/s");
    ratio("ingest_text_vs_zstd1", text_one, *zstd1);
  } else {
    bench::left_out("zstd1_text_mbps", bench::short_run() ? "a short run" : "zstd is not installed");
  }
  if (!bench::short_run() && (!restic1 || !borg_f || !zstd1)) std::cerr << "some peers are not installed (bench/install-peers installs them)\n";
  return 0;
}
