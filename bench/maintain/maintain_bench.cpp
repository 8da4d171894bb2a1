// The repository summary's cost per maintenance pass: an idle folder (inputs
// unchanged, deadline ahead) and a full computation over 20 repositories that
// two other devices report in step.
#include <cstdlib>
#include <filesystem>

#include "engine/maintain/summary.h"
#include "support/figure.h"
#include "support/git_home.h"

namespace fs = std::filesystem;
using namespace kr::engine;

namespace {

// Stands in for the vault with immediate successful answers, so that the timings hold the
// summary's own work and the database's, not storage traffic.
struct NoVault : maintain::MaintenanceVault {
  kr::store::Result<std::optional<maintain::CompactStats>> compact_journal(std::string_view, uint64_t,
                                                                           std::optional<std::chrono::seconds>, int64_t,
                                                                           const kr::store::AgeJudgement&) override {
    // The empty optional sits inside a successful result: the call did not fail, it just has no
    // statistics to give.
    return std::optional<maintain::CompactStats>{};
  }
  kr::store::Result<std::chrono::seconds> keep_period(std::optional<std::chrono::seconds>) override {
    return std::chrono::seconds(0);
  }
  kr::store::Result<void> register_device(std::string_view, std::string_view) override { return {}; }
  kr::store::Result<std::vector<maintain::DeviceRecord>> devices() override {
    // These ids must stay equal to the device ids inserted into repos_there below, or the rows
    // would belong to devices the vault does not list.
    return std::vector<maintain::DeviceRecord>{{"aaaa000000000000", "Laptop", 0, 0}, {"bbbb000000000000", "Desk", 0, 0}};
  }
  kr::store::Result<maintain::GcStats> gc(std::string_view, const maintain::GcOptions&,
                                          std::unordered_map<std::string, int64_t>&, int64_t) override {
    return maintain::GcStats{};
  }
};

}  // namespace

int main() {
  // mkdtemp replaces the six X's in place, so the string must be writable and names the real
  // folder only after the call.
  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  // Set before the first git command, so that git started with this environment takes neither the
  // person's settings nor the system's. With no configured identity left, the author and committer
  // variables are what lets the commit below succeed.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Bench", 1);
  setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "Bench", 1);
  setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);

  auto db = kr::state::open(dir / "state.db");
  if (!db) return 1;
  std::string root = (dir / "root").string();
  (void)db->execute_batch("BEGIN");
  for (int i = 0; i < kr::bench::sized(20, 3); ++i) {
    std::string key = "repo" + std::to_string(i);
    std::string repo = root + "/" + key;
    fs::create_directories(repo);
    // The person's own git sets the repositories up: the engine's runs only
    // inside a repository.
    kr::test::GitRun head = kr::test::run_git(repo, {"init", "-q", "-b", "main"});
    // Each step runs only if the one before succeeded, so head ends up holding either the commit
    // id from rev-parse or the error of the first step that failed.
    if (head.ok) head = kr::test::run_git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
    if (head.ok) head = kr::test::run_git(repo, {"rev-parse", "HEAD"});
    if (!head.ok || head.out.size() < 40) {
      std::fprintf(stderr, "git in %s: %s\n", repo.c_str(), head.err.c_str());
      return 1;
    }
    // Cuts off the newline after the 40 hex digits. The same id goes into the local row and both
    // devices' rows, which is what puts them in step.
    std::string id = head.out.substr(0, 40);
    (void)db->execute_batch("INSERT INTO repos_here VALUES ('" + key + "', 'main', '" + id + "');"
                            "INSERT INTO repos_there VALUES ('aaaa000000000000', '" + key + "', 'main', '" + id +
                            "', 1), ('bbbb000000000000', '" + key + "', 'main', '" + id + "', 1)");
  }
  (void)db->execute_batch("COMMIT");

  NoVault vault;
  ManualClock clock;
  auto [tx, rx] = kr::make_channel<MaintenanceMessage>();
  SummaryState s(root, Duration::seconds(10), Duration::seconds(120), clock);
  // This untimed pass does the first computation, so that the idle loop starts from a filled
  // state. The clock is not advanced until the full passes.
  maintain::summarize_repos(s, vault, *db, tx);

  const int idle_runs = kr::bench::sized(2000, 20);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < idle_runs; ++i) maintain::summarize_repos(s, vault, *db, tx);
  kr::bench::figure("summary_idle_pass_us", kr::bench::seconds_since(t0) / idle_runs * 1e6, "us");

  const int full_runs = kr::bench::sized(200, 2);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < full_runs; ++i) {
    // Without this step the clock would stand still and the loop would repeat the idle case
    // measured above.
    clock.advance(Duration::seconds(31));
    maintain::summarize_repos(s, vault, *db, tx);
  }
  kr::bench::figure("summary_full_pass_20_repos_ms", kr::bench::seconds_since(t0) / full_runs * 1e3, "ms");

  // The error code overload keeps a failed clean-up from throwing after the figures are out.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
