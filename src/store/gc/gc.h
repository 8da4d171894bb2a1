// Winning back the space of chunks that no version needs any more.
//
//   std::unordered_map<std::string, int64_t> seen = load_seen();
//   auto stats = vault.gc(gc::GcOptions{}, seen, device_id, now_ms);
//   save_seen(seen);                       // after every call, whatever the result
//   for (auto& [id, sealed] : stats->repack) writer.add_sealed_chunk(id, sealed);
//
// Packs never change, so only whole packs can go. A settled pack old enough
// to judge that holds no live chunk is first condemned (a marker under
// "gc/condemned/{pack}", which every writer takes into account) and deleted
// only `grace` after this device first saw the marker: a deleting marker
// first, then its index segments, the pack and both markers, so that an
// interrupted deletion is finished by a later call. A condemned pack that is
// needed again has its marker withdrawn, unless its deletion began: a delete
// given up after its time limit may still land at any later time. A sparse pack's live chunks are handed back as sealed bytes to be
// written into a new pack; the old one then falls out of use by itself.
//
// A pack that no index segment names (a writer killed between storing a pack
// and publishing its index segment, or one asleep there) is judged on this
// device's clock alone, never by when the storage says it was written: first
// seen (noted in gc_seen), condemned once it stayed unindexed for `grace`,
// deleted `grace` after that. A writer that wakes checks its pack before and
// after naming it and stores it again when it is condemned or gone, so the
// next call finds it named and withdraws the marker.
//
// Each call also removes the temporary files that writes cut short left in a
// folder vault, once they stayed from this device's first sight for
// `leftover_age`; a live writer whose file went retries its put. gc_seen
// keeps those sightings too, under the file's path (never a pack's name).
//
// Only one device collects at a time: a call first takes the hold on the
// vault, a new object "gc/hold/{n}" made only if absent (n one above the
// newest), and makes its storage calls that change anything only within
// Vault::kCollectorHold of that, on the clock that counts time asleep. A
// call that slept or stalled past it stops and changes nothing more; the
// next starts afresh. The device that made the newest hold takes the next
// one at once; any other only once it saw that same newest hold stand for
// kCollectorHold on its own clock (the held clock when the caller keeps one,
// so that the sight outlives a restart and a computer that runs briefly
// still takes over), so that the earlier holder's calls have all been made. A device that takes the hold from another forgets its grace
// clocks (gc_seen): markers may have come and gone meanwhile.
//
// Pack names come from objects that other devices write: a name that is not
// 32 lower-case hexadecimal characters is never judged, and no key to delete
// is ever built from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/boot_clock.h"
#include "store/backend/storage.h"
#include "store/crypto/chunk_id.h"
#include "store/repo/compact.h"

namespace kr::store::gc {

struct GcOptions {
  // The history window; none takes the vault's settings (keep_days).
  std::optional<std::chrono::seconds> keep;
  // Repacked only while live bytes are below this share of the pack.
  double repack_ratio = 0.3;
  // Repacked only when at least this many bytes are dead.
  uint64_t min_dead_bytes = 4u << 20;
  // Live bytes chosen for repacking in one call, at most.
  uint64_t max_repack_bytes = 64u << 20;
  // From this device's first sight of a marker to the pack's deletion.
  std::chrono::milliseconds grace = std::chrono::hours(24);
  // A pack is judged only once its newest index segment is this old.
  std::chrono::milliseconds min_age = std::chrono::hours(1);
  // A killed writer's temporary files in a folder vault go once they stayed
  // this long from this device's first sight: far longer than a live write.
  std::chrono::milliseconds leftover_age = std::chrono::hours(24);
  // What a replaced version's age is judged by besides now. With a held
  // clock, a version counts as outside the window only once this device has
  // also seen it replaced for the whole window on that clock: its first
  // sight here comes after it was replaced, so neither this device's wall
  // clock nor the replacing writer's can make it look old early. The first
  // sights stay in gc_seen under kReplacedSightPrefix.
  AgeJudgement age;
  // The clock that counts time asleep; tests move it to stand for a suspend.
  std::function<platform::BootClock::time_point()> boot_now = platform::BootClock::now;
};

struct GcStats {
  // Chunks to copy into a new pack, sealed as they lie in their old packs.
  std::vector<std::pair<ChunkId, Bytes>> repack;
  uint64_t live_bytes = 0;    // over all indexed packs
  uint64_t stored_bytes = 0;  // pack lengths over all indexed packs, less those deleted
  uint64_t condemned = 0;
  uint64_t needed_again = 0;
  uint64_t deleted = 0;
  uint64_t freed_bytes = 0;
  uint64_t leftovers_removed = 0;
  uint64_t unindexed_condemned = 0;  // packs that no index segment named for `grace`
  bool held_elsewhere = false;       // another device holds the vault: nothing was done
};

// The content of a hold; only its key carries meaning, and `by`, which
// tells a device its own hold.
struct Hold {
  std::string by;
  int64_t at_ms = 0;
  bool operator==(const Hold&) const = default;
};

inline constexpr std::string_view kHoldPrefix = "gc/hold/";

// The content of a condemned marker; only its key carries meaning.
struct Condemned {
  std::string pack;
  int64_t at_ms = 0;
  std::string by;  // the collecting device
  bool operator==(const Condemned&) const = default;
};

inline constexpr std::string_view kCondemnedPrefix = "gc/condemned/";
// A collector puts "gc/deleting/{pack}" (content as a condemned marker's)
// before its first delete for the pack: from then on the pack may vanish
// at any moment, even long after, so no collector withdraws its condemned
// marker again, the next one finishes the deletion, and writers treat the
// pack as condemned.
inline constexpr std::string_view kDeletingPrefix = "gc/deleting/";
// gc_seen keys of first sights of replaced versions: the prefix, the content
// hash, ":" and the path. Their times are on the held clock.
inline constexpr std::string_view kReplacedSightPrefix = "replaced:";
// The gc_seen key of the first sight of another device's hold: the prefix
// and the hold's key. Its time is on the held clock.
inline constexpr std::string_view kHoldSightPrefix = "hold-seen:";
// The gc_seen key of the first sight of a device's journal head: the
// prefix, the device, ":" and the head's number ("-" for no journal).
inline constexpr std::string_view kHeadSightPrefix = "head-seen:";

// "gc/condemned/{pack}".
std::string condemned_key(std::string_view pack);
// "gc/deleting/{pack}".
std::string deleting_key(std::string_view pack);
// 32 lower-case hexadecimal characters, as the writer names packs.
bool is_pack_name(std::string_view name);
// The pack name of a key "packs/{name[0:2]}/{name}" (a view into key), or
// empty for any other key.
std::string_view pack_name_of(std::string_view key);

}  // namespace kr::store::gc

template <>
struct kr::json::Codec<kr::store::gc::Hold> {
  static Read<kr::store::gc::Hold> read(const Value& v);
  static void write(Writer& w, const kr::store::gc::Hold& h);
};

template <>
struct kr::json::Codec<kr::store::gc::Condemned> {
  static Read<kr::store::gc::Condemned> read(const Value& v);
  static void write(Writer& w, const kr::store::gc::Condemned& c);
};
