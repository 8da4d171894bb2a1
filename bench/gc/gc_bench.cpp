// Clean-up of a folder vault on local disk: folding a journal of 1000
// segments of 20 versions each into one checkpoint, and one collection over
// 4000 indexed packs of which half hold no live chunk (so each of those gets
// a marker written). Figures are per object handled.
#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/random.h"
#include "common/time_text.h"
#include "store/backend/folder_storage.h"
#include "store/gc/gc.h"
#include "store/pack/pack.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"
#include "support/figure.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::store;

namespace {

// Times journal compaction and garbage collection, each on a vault of its own below one temporary
// folder. The helpers turn a running counter into distinct chunk ids and file versions, which each
// bench stores before its clock starts. A failed put or an unexpected result aborts, so a figure
// is printed only for a run that did the expected work.
const uint64_t kSegments = bench::sized<uint64_t>(1000, 20);
constexpr uint64_t kVersionsPerSegment = 20;
const uint64_t kPacks = bench::sized<uint64_t>(2000, 40);

// Gives explicit key costs in place of the defaults; both benches call this before timing, so key
// derivation stays out of the figures.
Vault make_vault(const fs::path& dir) {
  auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.string()), "bench", {64, 1, 1});
  if (!v) std::abort();
  return std::move(*v);
}

FileVersion version(uint64_t n, std::vector<ChunkId> chunks, int64_t at_ms) {
  FileVersion f;
  // Paths repeat every 5000 versions, so 20,000 versions make four per path.
  f.path = std::string("src/file").append(std::to_string(n % 5000)).append(".txt");
  f.size = 1000;
  f.hash = std::string(64, 'a' + static_cast<char>(n % 6));
  f.chunks = std::move(chunks);
  f.at_ms = at_ms;
  f.author = "d";
  // The counter grows with n, so a later version of a path supersedes the earlier one: n = 0 has d
  // at 1, n = 5000 has d at 5001.
  f.vv = VersionVector({{"d", n + 1}});
  return f;
}

// Writes n with its lowest byte first, so 258 gives bytes 2, 1, 0 and so on. Distinct n give
// distinct ids, and the fixed last byte keeps the id for 0 from being all zeros.
ChunkId id_for(uint64_t n) {
  ChunkId id{};
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[31] = 0xc5;
  return id;
}

void bench_compaction(const fs::path& root) {
  Vault vault = make_vault(root / "compact");
  uint64_t n = 0;
  for (uint64_t s = 1; s <= kSegments; ++s) {
    JournalSegment seg{"d", s, {}, {}, {}};
    // n runs on across segments, so no two versions share a chunk or a time.
    for (uint64_t i = 0; i < kVersionsPerSegment; ++i, ++n) seg.files.push_back(version(n, {id_for(n)}, 1000 + n));
    if (!vault.put_journal_segment(model::segment_key("d", s), seg)) std::abort();
  }
  auto t0 = std::chrono::steady_clock::now();
  // As the maintenance thread folds: with its held clock, so every record is stamped.
  auto r = vault.compact_journal("d", std::min<uint64_t>(500, kSegments / 2), std::chrono::hours(24 * 365 * 100), now_ms(), AgeJudgement{0, {}});
  double secs = bench::seconds_since(t0);
  if (!r || !r->compacted()) std::abort();
  bench::figure("compact_segments_per_s", kSegments / secs, "segments/s");
}

void bench_gc(const fs::path& root) {
  Vault vault = make_vault(root / "gc");
  const int64_t at = now_ms() - 2 * 86400'000;
  std::vector<FileVersion> live;
  // Three bytes stand in for each pack's content; the sizes and the eight chunk offsets are stated
  // only in its index segment.
  const kr::store::Bytes tiny{1, 2, 3};
  for (uint64_t p = 0; p < kPacks; ++p) {
    std::string name = pack::new_name();
    std::vector<pack::Entry> entries;
    for (uint64_t c = 0; c < 8; ++c) entries.push_back({id_for(p * 8 + c), c * 4096, 4096});
    if (!vault.storage->put(pack::key(name), tiny)) std::abort();
    if (!vault.put_index_segment(model::index_key("d", p + 1), pack::IndexSegment{name, 8 * 4096 + 100, entries, at}))
      std::abort();
    // Even packs keep two of their eight chunks in use and odd packs none, so 2000 packs must give
    // exactly 1000 condemned.
    if (p % 2 == 0) live.push_back(version(p, {id_for(p * 8), id_for(p * 8 + 1)}, at));
  }
  // Names each file after its counter, p + 1, giving live/1, live/3 and so on, so paths stay
  // distinct even beyond 5000 packs.
  for (auto& v : live) {
    v.path = "live/";
    v.path += std::to_string(v.vv.get("d"));
  }
  if (!vault.put_journal_segment(model::segment_key("d", kPacks), JournalSegment{"d", kPacks, live, {}, {}}))
    std::abort();
  std::unordered_map<std::string, int64_t> seen;
  gc::GcOptions options;
  options.age.held_ms = 0;  // as the maintenance thread collects
  auto t0 = std::chrono::steady_clock::now();
  auto r = vault.gc(options, seen, "d", now_ms());
  double secs = bench::seconds_since(t0);
  if (!r || r->condemned != kPacks / 2) std::abort();
  bench::figure("gc_packs_per_s", kPacks / secs, "packs/s");
}

}  // namespace

int main() {
  std::string name = "kestrune-gc-bench-";
  name += std::to_string(now_ms());
  fs::path root = fs::temp_directory_path() / name;
  fs::create_directories(root);
  bench_compaction(root);
  bench_gc(root);
  fs::remove_all(root);
  return 0;
}
