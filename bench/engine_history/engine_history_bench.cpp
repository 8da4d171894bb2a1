// An engine start that builds the versions table from a vault's history:
// one device's 10000 files, read by a second device's database that knows
// the journal but has no table yet.
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/lib/engine_impl.h"
#include "engine/state/keys.h"
#include "support/figure.h"
#include "../../tests/support/engine_harness.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;

// Times the start of a second engine on a vault that a first engine has filled. The first one
// captures and uploads its files and shuts down, then the second one's database is prepared by
// hand, and only its start is timed.
int main() {
  const size_t n = bench::sized<size_t>(10000, 200);
  test::TempDir t;
  fs::path a_root = t / "a", b_root = t / "b";
  fs::create_directories(b_root);
  for (size_t i = 0; i < n; ++i) {
    fs::path dir = a_root / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / (std::to_string(i) + ".txt"), std::ios::binary) << "file number " << i << "\n";
  }
  auto vault = test::make_folder_vault(t / "vault");
  if (!vault) return 1;
  {
    test::EngineHarness a;
    if (!a.start(a_root, t / "state-a" / "state.db", vault, "dev-a")) return 1;
    // Moves the harness clock past the waits, then passes one second at a time, at most 1000,
    // until nothing is pending.
    a.clock.advance(engine::Duration::seconds(120));
    for (int i = 0; i < 1000 && a.engine->settle().pending() > 0; ++i) {
      a.pass();
      a.clock.advance(engine::Duration::seconds(1));
    }
    if (!a.wait_uploaded(std::chrono::seconds(120))) return 1;
    a.engine->shutdown();
  }

  fs::path state = t / "state-b" / "state.db";
  {
    auto db = state::open(state);
    // dev-a's journal cursor is set far past the 10000 files, while versions_ready stays unset.
    // The block closes this handle before the engine opens the same database.
    if (!db || !db->meta_set("repo_id", vault->repo_id) || !db->cursor_set("journal", "dev-a", 1000000)) return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  test::EngineHarness b;
  if (!b.start(b_root, state, vault, "dev-b")) return 1;
  double s = bench::seconds_since(t0);
  auto ready = b.engine->db().meta_get(state::meta::versions_ready);
  // The time counts only if start itself set versions_ready and reported no error event.
  if (!ready || !*ready || !b.of_kind("error").empty()) return 1;
  bench::figure("start_with_history_s", s, "s");
  bench::figure("history_build_versions_per_s", n / s, "versions/s");
  b.engine->shutdown();
  return 0;
}
