// Two computers on one vault in a plain folder, each engine driven on its own
// thread by the folder runner's driver with a real folder watcher and the
// runner's options:
// how long an edit takes to reach the other computer, and how long a 1 GiB
// folder added on one computer takes until it is complete on the other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runner/drive.h"
#include "app/runner/runner.h"
#include "common/blake3.h"
#include "common/channel.h"
#include "engine/lib/engine.h"
#include "engine/settle/clock.h"
#include "engine/settle/settle.h"
#include "engine/watch/watcher.h"
#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"
#include "support/figure.h"
#include "support/text_set.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// The steady clock, plus a jump the benchmark can add to skip a schedule's
// waiting time (read by the runner and the upload threads, hence atomic).
class SkipClock final : public engine::Clock {
 public:
  engine::Instant now() override {
    engine::Instant t = engine::steady_clock().now();
    uint64_t ns = static_cast<uint64_t>(t.nanos) + skipped_ns_.load();
    return {t.secs + ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }
  engine::Instant boot_now() override {
    engine::Instant t = engine::steady_clock().boot_now();
    uint64_t ns = static_cast<uint64_t>(t.nanos) + skipped_ns_.load();
    return {t.secs + ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }
  void skip(engine::Duration d) { skipped_ns_ += d.secs * 1'000'000'000 + d.nanos; }

 private:
  std::atomic<uint64_t> skipped_ns_{0};
};

std::shared_ptr<const store::Vault> open_vault(const fs::path& dir, bool create) {
  auto storage = std::make_unique<store::FolderStorage>(dir.string());
  auto v = create ? store::Vault::create_fresh(std::move(storage), "bench passphrase", store::crypto::KdfCost{64, 1, 1})
                  : store::Vault::open_with_passphrase(std::move(storage), "bench passphrase");
  if (!v) {
    std::fprintf(stderr, "vault: %s\n", v.error().display().c_str());
    return nullptr;
  }
  return std::make_shared<const store::Vault>(std::move(*v));
}

// Counts what the driver does with the engine it wraps: passes run and
// watcher events handed over.
class Counted final : public engine::Engine {
 public:
  Counted(std::unique_ptr<engine::Engine> inner, std::atomic<uint64_t>& passes, std::atomic<uint64_t>& delivered)
      : inner_(std::move(inner)), passes_(passes), delivered_(delivered) {}
  engine::EngineResult<void> start() override { return inner_->start(); }
  void shutdown() override { inner_->shutdown(); }
  void write_status(bool final) override {
    inner_->write_status(final);
    if (!final) ++passes_;  // the last step of a pass
  }
  void requeue_unuploaded() override { inner_->requeue_unuploaded(); }
  void rescan_pending() override { inner_->rescan_pending(); }
  void inbox_pass() override { inner_->inbox_pass(); }
  void capture() override { inner_->capture(); }
  void upload_tick() override { inner_->upload_tick(); }
  void pull_if_due() override { inner_->pull_if_due(); }
  void refresh() override { inner_->refresh(); }
  void scan(const std::string& subtree, bool notify) override { inner_->scan(subtree, notify); }
  void on_watch_event(const engine::WatchEvent& e) override {
    inner_->on_watch_event(e);
    ++delivered_;
  }
  const std::string& root() const override { return inner_->root(); }
  const std::string& state_path() const override { return inner_->state_path(); }
  const engine::Settle& settle() const override { return inner_->settle(); }
  engine::Clock& clock() override { return inner_->clock(); }

 private:
  std::unique_ptr<engine::Engine> inner_;
  std::atomic<uint64_t>& passes_;
  std::atomic<uint64_t>& delivered_;
};

// One computer: its folder and the thread that drives its engine through the
// folder runner's driver, with a real watcher and the runner's options.
class Computer {
 public:
  fs::path root;
  std::atomic<uint64_t> delivered{0};  // watcher events handed to the engine
  std::atomic<uint64_t> passes{0};
  // When the last commit was reported uploaded and the last incoming version
  // applied (steady clock, ns), for the timeline printed on stderr.
  std::atomic<int64_t> last_uploaded_ns{0}, last_applied_ns{0}, first_applied_ns{0}, received_ns{0};
  std::map<std::string, uint64_t> kinds;  // events by kind word; read after stop

  // Returns once the first pass ran: the watcher is on from there.
  bool start(const fs::path& root_dir, const fs::path& state_path, std::shared_ptr<const store::Vault> vault,
             const std::string& id, engine::Clock& clock) {
    root = root_dir;
    fs::create_directories(root);
    engine::EngineOptions o = runner::engine_options(root.string());
    o.state_path = state_path.string();
    o.vault = engine::VaultLink{id, "Bench " + id, std::move(vault)};
    o.clock = &clock;
    runner::Seams seams = runner::system_seams();
    seams.engine_events = [this, id](const std::string&) {
      return [this, id](const engine::Event& ev) {
        ++kinds[std::string(ev.kind_word())];
        int64_t now_ns = steady_clock::now().time_since_epoch().count();
        if (ev.kind_word() == "uploaded") last_uploaded_ns = now_ns;
        if (ev.kind_word() == "applied") {
          if (first_applied_ns.load() == 0) first_applied_ns = now_ns;
          last_applied_ns = now_ns;
        }
        if (ev.kind_word() == "received" && received_ns.load() == 0) received_ns = now_ns;
        if (ev.kind_word() != "error") return;
        auto entry = ev.to_log_entry();
        std::fprintf(stderr, "%s error: %s %s\n", id.c_str(), std::string(entry.path).c_str(), entry.detail.c_str());
      };
    };
    auto open = seams.open_engine;
    seams.open_engine = [this, open](engine::EngineOptions options, engine::EventCallback cb)
        -> engine::EngineResult<std::unique_ptr<engine::Engine>> {
      auto e = open(std::move(options), std::move(cb));
      if (!e) return std::unexpected(std::move(e.error()));
      return std::make_unique<Counted>(std::move(*e), passes, delivered);
    };
    thread_ = std::thread([this, o = std::move(o), seams = std::move(seams)]() mutable {
      auto r = runner::drive_engine(std::move(o), stop_, seams);
      if (!r) std::fprintf(stderr, "%s: %s\n", root.string().c_str(), r.error().text().c_str());
      ended_ = true;
    });
    while (passes.load() == 0 && !ended_.load()) std::this_thread::sleep_for(milliseconds(2));
    return passes.load() > 0;
  }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  ~Computer() { stop(); }

  // Waits until no watcher event arrived for `quiet` and two more passes ran
  // (the runner thread may have ended: then after 10 s).
  void wait_events_taken(milliseconds quiet) {
    uint64_t seen = delivered.load();
    auto since = steady_clock::now();
    while (steady_clock::now() - since < quiet) {
      std::this_thread::sleep_for(milliseconds(20));
      if (uint64_t d = delivered.load(); d != seen) seen = d, since = steady_clock::now();
    }
    uint64_t p = passes.load();
    for (auto until = steady_clock::now() + seconds(10); passes.load() < p + 2 && steady_clock::now() < until;)
      std::this_thread::sleep_for(milliseconds(5));
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
};

struct Pair {
  test::TempDir t;
  SkipClock clock;
  Computer a, b;

  bool start() {
    auto va = open_vault(t / "vault", true);
    auto vb = va ? open_vault(t / "vault", false) : nullptr;
    return vb && a.start(t / "a", t / "state-a" / "state.db", va, "dev-a", clock) &&
           b.start(t / "b", t / "state-b" / "state.db", vb, "dev-b", clock);
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const void* data, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

bool wait_for_content(const fs::path& p, const std::string& want, steady_clock::time_point until) {
  while (steady_clock::now() < until) {
    std::error_code ec;
    if (fs::file_size(p, ec) == want.size() && !ec && read_all(p) == want) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// Edits of one existing text file on A, one after the other, each timed
// until B holds the new bytes. Everything runs on the real clock: A's quiet
// time, the writer's commit delay, the upload and B's pull interval. Only
// the first version of the file skips its new-file wait (a jump of the
// clock), as that wait is not part of an edit.
int propagation() {
  const int edits = bench::sized(20, 1);
  const auto budget = seconds(600);
  Pair p;
  if (!p.start()) return 1;
  bench::TextSet text(6000);
  std::vector<uint8_t> buf;
  text.next(buf);
  const std::string body(buf.begin(), buf.end());
  const fs::path on_a = p.a.root / "notes" / "plan.md", on_b = p.b.root / "notes" / "plan.md";
  fs::create_directories(on_a.parent_path());
  std::string content = "revision 0\n" + body;
  write_all(on_a, content.data(), content.size());
  p.a.wait_events_taken(milliseconds(300));
  p.clock.skip(engine::Duration::seconds(61));
  if (!wait_for_content(on_b, content, steady_clock::now() + seconds(120))) {
    std::fprintf(stderr, "the first version never reached B\n");
    return 1;
  }

  std::vector<double> times;
  auto end = steady_clock::now() + budget;
  for (int i = 1; i <= edits && steady_clock::now() < end; ++i) {
    // Right after B received, the next edit would always meet B's pull at
    // the same point of its 10 s interval; a pause of 0 to 9.5 s spreads the
    // edits over the interval as a person's edits fall.
    if (!bench::short_run()) std::this_thread::sleep_for(milliseconds(500 * (i * 7 % 20)));
    content = "revision " + std::to_string(i) + "\n" + body;
    auto t0 = steady_clock::now();
    write_all(on_a, content.data(), content.size());
    if (!wait_for_content(on_b, content, end)) break;
    times.push_back(bench::seconds_since(t0));
    std::fprintf(stderr, "edit %d: %.2f s\n", i, times.back());
  }
  p.a.stop();
  p.b.stop();
  std::printf("edits measured: %zu of %d\n", times.size(), edits);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  size_t n = times.size();
  double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  bench::figure("propagation_s", median, "s");
  return times.size() == static_cast<size_t>(edits) ? 0 : 1;
}

struct Expected {
  uint64_t size;
  blake3::Digest digest;
};

// A folder of 1 GiB: 16384 source-like text files of 8 KiB in 128 folders,
// 64 text and 64 random files of 1 MiB, six random files of 128 MiB (a short
// run: a few of each, the large ones of 4 MiB).
std::map<std::string, Expected> write_folder(const fs::path& root) {
  std::map<std::string, Expected> files;
  std::vector<uint8_t> buf;
  auto put = [&](const std::string& rel) {
    write_all(root / rel, buf.data(), buf.size());
    files[rel] = {buf.size(), blake3::hash(buf)};
  };
  const int small_files = bench::sized(16384, 64), medium_files = bench::sized(64, 2), large_files = bench::sized(6, 1);
  const size_t large_bytes = bench::sized(size_t{128} << 20, size_t{4} << 20);
  for (int d = 0; d < 128; ++d) fs::create_directories(root / "src" / ("mod" + std::to_string(d)));
  fs::create_directories(root / "docs");
  fs::create_directories(root / "data");
  bench::TextSet small(8192);
  for (int i = 0; i < small_files; ++i) {
    small.next(buf);
    put("src/mod" + std::to_string(i % 128) + "/file" + std::to_string(i) + ".cpp");
  }
  bench::TextSet medium(1 << 20);
  for (int i = 0; i < medium_files; ++i) {
    medium.next(buf);
    put("docs/manual" + std::to_string(i) + ".txt");
  }
  buf.assign(1 << 20, 0);
  for (int i = 0; i < medium_files; ++i) {
    bench::fill_random(buf, 0x1000 + i);
    put("data/blob" + std::to_string(i) + ".bin");
  }
  buf.assign(large_bytes, 0);
  for (int i = 0; i < large_files; ++i) {
    bench::fill_random(buf, 0x2000 + i);
    put("data/large" + std::to_string(i) + ".bin");
  }
  return files;
}

bool all_sizes_on(const fs::path& root, const std::map<std::string, Expected>& files) {
  for (const auto& [rel, want] : files) {
    std::error_code ec;
    if (fs::file_size(root / rel, ec) != want.size || ec) return false;
  }
  return true;
}

bool all_bytes_on(const fs::path& root, const std::map<std::string, Expected>& files) {
  for (const auto& [rel, want] : files)
    if (blake3::hash(blake3::bytes(read_all(root / rel))) != want.digest) return false;
  return true;
}

// The 1 GiB folder is written on A while both engines run. Once A's watcher
// events are all taken, the clock jumps 61 s: that takes off the new-file
// wait (60 s from each file's first change), the quiet time and the hot-group
// holds, which would otherwise make up most of the figure. From there the
// timing is real: capture, the writer's commits (their 2 s delay included),
// the uploads, B's pulls every 10 s and B's inbox passes, until every file is
// on B with equal bytes.
int sync_1gib() {
  const auto budget = seconds(900);
  Pair p;
  if (!p.start()) return 1;
  auto w0 = steady_clock::now();
  auto files = write_folder(p.a.root);
  uint64_t total = 0;
  for (const auto& [rel, e] : files) total += e.size;
  p.a.wait_events_taken(milliseconds(500));
  std::fprintf(stderr, "%zu files, %llu bytes written in %.1f s\n", files.size(),
               static_cast<unsigned long long>(total), bench::seconds_since(w0));
  auto t0 = steady_clock::now();
  p.clock.skip(engine::Duration::seconds(61));
  // The time is taken when every size matches; the bytes are compared after.
  bool done = false;
  double s = 0;
  while (!done && steady_clock::now() - t0 < budget) {
    std::this_thread::sleep_for(milliseconds(100));
    if (!all_sizes_on(p.b.root, files)) continue;
    s = bench::seconds_since(t0);
    done = all_bytes_on(p.b.root, files);
  }
  if (!done) s = bench::seconds_since(t0);
  auto at = [&](int64_t ns) {
    return std::chrono::duration<double>(steady_clock::time_point(steady_clock::duration(ns)) - t0).count();
  };
  std::fprintf(stderr,
               "last commit uploaded by A at %.1f s; B received its first versions at %.1f s, applied the first at "
               "%.1f s and the last at %.1f s\n",
               at(p.a.last_uploaded_ns.load()), at(p.b.received_ns.load()), at(p.b.first_applied_ns.load()),
               at(p.b.last_applied_ns.load()));
  p.a.stop();
  p.b.stop();
  if (!done) {
    std::fprintf(stderr, "the folder was not complete on B after %.0f s\n", s);
    return 1;
  }
  for (const Computer* c : {&p.a, &p.b}) {
    std::fprintf(stderr, "events on %s:", c->root.filename().c_str());
    for (const auto& [kind, n] : c->kinds)
      std::fprintf(stderr, " %s %llu", kind.c_str(), static_cast<unsigned long long>(n));
    std::fprintf(stderr, "\n");
  }
  bench::figure("sync_1gib_s", s, "s");
  bench::figure("sync_1gib_mib_per_s", total / 1048576.0 / s, "MiB/s");
  return 0;
}

}  // namespace

// With an argument, only the benchmark of that figure runs.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  int r = only.empty() || only == "propagation_s" ? propagation() : 0;
  if (only.empty() || only == "sync_1gib_s") r |= sync_1gib();
  return r;
}
