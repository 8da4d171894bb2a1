// What the page's poll and idle folders cost: the overview answer over ten
// folders of 100,000 files each, and the processor time of three runners on
// idle folders.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app/commands/app_state.h"
#include "app/commands/status.h"
#include "app/runner/runner.h"
#include "engine/lib/engine.h"
#include "engine/lib/location.h"
#include "engine/lib/root_identity.h"
#include "engine/state/keys.h"
#include "scan/root_marker.h"
#include "engine/state/state_db.h"
#include "support/figure.h"
#include "../../tests/support/engine_harness.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;

namespace {

bool fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return false;
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A folder's state database as a synced folder of `files` files leaves it:
// every file uploaded but the last ten, a vault location, a fresh status and
// the root it synced with its marker (none of the files is on disk, so the
// engine knows the folder by its marker).
bool make_folder(const fs::path& root, int files) {
  fs::create_directories(root);
  platform::FolderIdentity folder;
  if (platform::folder_identity(root.string(), folder)) return fail("the folder " + root.string());
  auto db = state::open(engine::state_db_path(root.string()));
  if (!db) return fail("open: " + db.error().display());
  std::string sql =
      "BEGIN IMMEDIATE;"
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, author, at_ms)"
      " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(files - 1) + ")"
      " SELECT 'src/m' || (i % 100) || '/f' || i || '.txt', 1000 + i, i, randomblob(32), 0, i % 5000 = 4999,"
      "   i < " + std::to_string(files - 10) + ", '{\"00112233aabbccdd\":1}', '00112233aabbccdd', 0 FROM n;"
      "COMMIT;";
  if (auto r = db->execute_batch(sql); !r) return fail("files: " + r.error().display());
  for (auto [k, v] : {std::pair{"pending", "0"}, {"inbox", "0"}, {"upload_queue", "0"}, {"hot", ""},
                      {"repos", R"([{"repo":"","branch":"main","head":"abc","busy":null,"devices":[],"held":0,"heldWhy":[]}])"}})
    if (!db->status_set(k, v)) return fail("status");
  if (!db->status_set("heartbeat_ms", std::to_string(state::now_ms()))) return fail("status");
  if (!db->meta_set("repo_location", "s3://bench/folder?endpoint=http://127.0.0.1:9000")) return fail("meta");
  if (!db->meta_set("device_name", "bench")) return fail("meta");
  // Its marker holds the token the state records, as a synced folder's does.
  const std::string token = "00112233445566778899aabbccddeeff";
  test::write_text(root / scan::kRootMarker, "Kestrune knows this folder by this file.\n" + token + "\n");
  if (!db->meta_set(state::meta::root_identity, engine::recorded_root_text({folder.device, folder.inode, token})))
    return fail("meta");
  return true;
}

// The engine's open leaves the totals in the status table.
bool open_engine_once(const fs::path& root) {
  engine::EngineOptions o = runner::engine_options(root.string());
  auto e = engine::Engine::open(std::move(o), nullptr);
  if (!e) return fail("engine: " + e.error().text());
  return true;
}

double overview_ms(commands::AppState& app, int calls) {
  auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) bytes += commands::answer_json(*commands::overview(app)).size();
  if (bytes == 0) std::fprintf(stderr, "no answer\n");
  return bench::seconds_since(t0) * 1000 / calls;
}

int overview(const test::TempDir& t) {
  const int kFolders = bench::sized(10, 2), kFiles = bench::sized(100'000, 1000);
  config::Config c;
  for (int i = 0; i < kFolders; ++i) {
    fs::path root = t / ("folder" + std::to_string(i));
    if (!make_folder(root, kFiles)) return 1;
    c.folders.push_back({root.string(), false});
  }
  commands::AppState app(c, 2);
  std::fprintf(stderr, "counting rows on every poll: %.1f ms\n", overview_ms(app, 3));
  for (const config::FolderConfig& f : c.folders)
    if (!open_engine_once(f.path)) return 1;
  bench::figure("overview_ms", overview_ms(app, std::getenv("KR_CALLS") ? std::atoi(std::getenv("KR_CALLS")) : bench::sized(20, 2)), "ms");
  return 0;
}

// Three folders of 1000 small files each, tied to folder vaults, their
// runners started and left until the first scan and uploads are done; then
// 60 s of nothing happening.
int idle_cpu(const test::TempDir& t) {
  auto seams = std::make_shared<runner::Seams>(runner::system_seams());
  std::map<std::string, std::shared_ptr<const store::Vault>> vaults;
  std::vector<std::string> folders;
  const int64_t files = bench::sized<int64_t>(1000, 20);
  for (int i = 0; i < 3; ++i) {
    fs::path root = t / ("idle" + std::to_string(i));
    for (int64_t f = 0; f < files; ++f) test::write_text(root / ("d" + std::to_string(f % 10)) / (std::to_string(f) + ".txt"), "content " + std::to_string(f));
    auto vault = test::make_folder_vault(t / ("vault" + std::to_string(i)));
    if (!vault) return 1;
    vaults[root.string()] = vault;
    folders.push_back(root.string());
  }
  seams->load_vault = [vaults](std::string_view folder) -> AppResult<std::optional<engine::VaultLink>> {
    return engine::VaultLink{"00112233aabbccdd", "bench", vaults.at(std::string(folder))};
  };
  seams->log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  seams->engine_events = [](const std::string&) { return engine::EventCallback(); };
  runner::RunnerMap map(seams);
  for (const std::string& f : folders) runner::start(map, f);
  // Settled: every file uploaded in every folder.
  auto settled = [&] {
    for (const std::string& f : folders) {
      auto db = state::open_read_only(engine::state_db_path(f));
      if (!db) return false;
      auto tracked = db->tracked_totals();
      auto unuploaded = db->unuploaded_totals();
      if (!tracked || !unuploaded || tracked->first != files || unuploaded->first != 0) return false;
    }
    return true;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!settled()) return fail("the folders did not settle in 120 s"), 1;
  std::this_thread::sleep_for(std::chrono::seconds(bench::sized(5, 1)));
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(bench::sized(60, 1)));
  double pct = (cpu_seconds() - cpu0) / bench::seconds_since(t0) * 100;
  for (runner::RunnerThread& th : runner::stop_all(map)) th.join();
  bench::figure("idle_cpu_pct", pct, "%");
  return 0;
}

// A field of /proc/self/status ("VmRSS", "Threads") as its number.
long proc_status(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Folders of 100 small files each tied to folder vaults, the way the
// program's start leaves them: their runners started through the map.
struct Folders {
  std::map<std::string, std::shared_ptr<const store::Vault>> vaults;
  std::vector<std::string> paths;
  int64_t files = 0;

  bool make(const test::TempDir& t, const std::string& name, int count, int64_t each) {
    files = each;
    for (int i = 0; i < count; ++i) {
      fs::path root = t / (name + std::to_string(i));
      for (int64_t f = 0; f < each; ++f)
        test::write_text(root / ("d" + std::to_string(f % 10)) / (std::to_string(f) + ".txt"), "content " + std::to_string(f));
      auto vault = test::make_folder_vault(t / (name + "-vault" + std::to_string(i)));
      if (!vault) return false;
      vaults[root.string()] = vault;
      paths.push_back(root.string());
    }
    return true;
  }
  std::shared_ptr<runner::Seams> seams() const {
    auto s = std::make_shared<runner::Seams>(runner::system_seams());
    s->load_vault = [v = vaults](std::string_view folder) -> AppResult<std::optional<engine::VaultLink>> {
      return engine::VaultLink{"00112233aabbccdd", "bench", v.at(std::string(folder))};
    };
    s->log = [](std::string_view) {};
    s->engine_events = [](const std::string&) { return engine::EventCallback(); };
    return s;
  }
  // Every file of every folder uploaded, as the runners last read it.
  bool settled(runner::RunnerMap& map) const {
    for (const std::string& f : paths) {
      auto facts = runner::facts(map, f);
      if (!facts) return false;
      auto tracked = facts->status.find("tracked_files"), unuploaded = facts->status.find("unuploaded_files");
      if (tracked == facts->status.end() || unuploaded == facts->status.end() ||
          tracked->second != std::to_string(files) || unuploaded->second != "0")
        return false;
    }
    return true;
  }
};

// What each of 50 idle synced folders costs: resident memory, threads and
// processor time, beyond what the process held before their runners started.
int idle_per_folder(const test::TempDir& t) {
  Folders folders;
  const int kFolders = bench::sized(50, 2);
  if (!folders.make(t, "quiet", kFolders, bench::sized<int64_t>(100, 5))) return 1;
  const long rss0 = proc_status("VmRSS"), threads0 = proc_status("Threads");
  runner::RunnerMap map(folders.seams());
  for (const std::string& f : folders.paths) runner::start(map, f);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!folders.settled(map) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!folders.settled(map)) return fail("the folders did not settle in 300 s"), 1;
  std::this_thread::sleep_for(std::chrono::seconds(bench::sized(10, 3)));  // idle workers give their scratch back
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(bench::sized(60, 1)));
  const double pct = (cpu_seconds() - cpu0) / bench::seconds_since(t0) * 100;
  const long rss = proc_status("VmRSS"), threads = proc_status("Threads");
  for (runner::RunnerThread& th : runner::stop_all(map)) th.join();
  bench::figure("idle_rss_per_folder_kb", static_cast<double>(rss - rss0) / kFolders, "kB");
  bench::figure("idle_threads_per_folder", static_cast<double>(threads - threads0) / kFolders, "threads");
  bench::figure("idle_cpu_pct_per_folder", pct / kFolders, "%");
  return 0;
}

// The overview over 200 folders while their runners start and reach
// "synced": the slowest answer of a poll every 100 ms, and the answer once
// they are idle.
int overview_while_starting(const test::TempDir& t) {
  Folders folders;
  const int kFolders = bench::sized(200, 3);
  if (!folders.make(t, "many", kFolders, bench::sized<int64_t>(100, 5))) return 1;
  config::Config c;
  for (const std::string& f : folders.paths) c.folders.push_back({f, false});
  runner::RunnerMap map(folders.seams());
  // The page's poll: the overview with every folder's detail.
  auto poll_ms = [&](int calls) {
    auto t0 = std::chrono::steady_clock::now();
    size_t shown = 0;
    for (int i = 0; i < calls; ++i) shown += commands::overall_state(c.folders, map, true).folders.size();
    if (shown == 0) std::fprintf(stderr, "no answer\n");
    return bench::seconds_since(t0) * 1000 / calls;
  };
  for (const std::string& f : folders.paths) runner::start(map, f);
  double slowest = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!folders.settled(map) && std::chrono::steady_clock::now() < until) {
    slowest = std::max(slowest, poll_ms(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!folders.settled(map)) return fail("the folders did not settle in 300 s"), 1;
  const double idle = poll_ms(bench::sized(20, 2));
  for (runner::RunnerThread& th : runner::stop_all(map)) th.join();
  bench::figure("overview_starting_200_ms", slowest, "ms");
  bench::figure("overview_200_ms", idle, "ms");
  return 0;
}

}  // namespace

// With an argument, only the benchmark of that figure runs.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  test::TempDir t;
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("KESTRUNE_HOME", (t / "home").c_str(), 1);
  int r = 0;
  if (only.empty() || only == "overview_ms") r |= overview(t);
  if (only.empty() || only == "idle_cpu_pct") r |= idle_cpu(t);
  auto one_of = [&](std::initializer_list<std::string_view> names) {
    return only.empty() || std::find(names.begin(), names.end(), only) != names.end();
  };
  if (one_of({"idle_rss_per_folder_kb", "idle_threads_per_folder", "idle_cpu_pct_per_folder"})) r |= idle_per_folder(t);
  if (one_of({"overview_starting_200_ms", "overview_200_ms"})) r |= overview_while_starting(t);
  return r;
}
