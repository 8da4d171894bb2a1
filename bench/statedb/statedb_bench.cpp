// The state database under the engine's hottest statements: captures in
// batched transactions, pulled versions (history and inbox), and the status
// poll of the web page over a large folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/state/state_db.h"
#include "support/figure.h"

using namespace kr;

namespace {

// Times four groups of state database calls on one fresh database in a temporary folder and prints
// a figure for each. The order matters: captures fill the tables first, pulled versions then land
// on paths already captured, and the polls and lookups run over the result. Every call goes
// through this helper, which ends the process with status 1 on the first failure, so no figure is
// printed for a group that failed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path may be copied into dir only after this call.
  check(::mkdtemp(tmpl.data()) != nullptr, "temp folder");
  std::filesystem::path dir = tmpl;
  auto db = state::open(dir / "state.db");
  check(bool(db), "open");

  const int kFiles = bench::sized(100'000, 2000);
  // Both row counts must be multiples of this: the last COMMIT runs only when i reaches the end of
  // a full batch.
  constexpr int kBatch = 1000;
  state::Hash hash{};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    if (i % kBatch == 0) check(bool(db->execute_batch("BEGIN IMMEDIATE")), "begin");
    // The low 24 bits of i give every row its own hash: 70000 is 0x11170 and becomes 70 11 01.
    hash[0] = static_cast<uint8_t>(i);
    hash[1] = static_cast<uint8_t>(i >> 8);
    hash[2] = static_cast<uint8_t>(i >> 16);
    state::VersionStamp stamp;
    stamp.vv.set("0011223344556677", 1'700'000'000'000 + i);
    stamp.author = "0011223344556677";
    stamp.at_ms = 1'700'000'000'000 + i;
    std::string path = "src/module" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
    check(bool(db->record_capture(path, 1000 + i, i, hash, stamp)), "capture");
    if (i % kBatch == kBatch - 1) check(bool(db->execute_batch("COMMIT")), "commit");
  }
  bench::figure("statedb_capture_rows_per_s", kFiles / bench::seconds_since(t0), "rows/s");

  const int kPulled = bench::sized(20'000, 1000);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPulled; ++i) {
    if (i % kBatch == 0) check(bool(db->execute_batch("BEGIN IMMEDIATE")), "begin");
    store::FileVersion v;
    // 5000 is a multiple of 100, so the path equals a captured one: i = 5007 gives
    // src/module7/file7.txt again. A full run pulls each of 5000 paths four times.
    v.path = "src/module" + std::to_string(i % 100) + "/file" + std::to_string(i % 5000) + ".txt";
    v.size = 10;
    v.hash = std::string(64, 'a');
    v.chunks.resize(2);
    v.at_ms = 1'700'000'000'000 + i;
    v.vv.set("8899aabbccddeeff", 1'700'000'000'000 + i);
    v.author = "8899aabbccddeeff";
    check(bool(db->record_version(v)), "record_version");
    check(bool(db->queue_incoming("8899aabbccddeeff", v)), "queue_incoming");
    if (i % kBatch == kBatch - 1) check(bool(db->execute_batch("COMMIT")), "commit");
  }
  bench::figure("statedb_pulled_versions_per_s", kPulled / bench::seconds_since(t0), "versions/s");

  const int kPolls = bench::sized(50, 2);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPolls; ++i) {
    check(bool(db->tracked_totals()), "tracked_totals");
    check(bool(db->unuploaded_totals()), "unuploaded_totals");
    check(bool(db->conflict_copies()), "conflict_copies");
    check(bool(db->status_all()), "status_all");
  }
  bench::figure("statedb_status_poll_100k_ms", bench::seconds_since(t0) * 1000 / kPolls, "ms");

  // What one applied file costs the watcher and the inbox: the vanished
  // temporary sibling's subtree and the lookup of a local copy by hash.
  const int kLookups = bench::sized(2000, 50);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) {
    check(bool(db->live_files("src/module7/.file" + std::to_string(i) + ".tmp")), "live_files");
    // Bytes 1 and 2 still hold the last capture's values. After 100,000 captures they are 86 01,
    // so first bytes 00 to 9f match captured hashes and a0 to ff match none.
    hash[0] = static_cast<uint8_t>(i);
    check(bool(db->live_files_with_hash(hash)), "live_files_with_hash");
  }
  bench::figure("statedb_subtree_and_hash_lookups_per_s", kLookups / bench::seconds_since(t0), "pairs/s");

  std::filesystem::remove_all(dir);
}
