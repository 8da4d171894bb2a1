// Garbage collection over one whole-vault scan.
#include "store/gc/gc.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include "common/error.h"
#include "store/model/version_vector.h"
#include "store/pack/pack.h"
#include "store/repo/compact.h"
#include "store/repo/journal.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/crypto/chunk_id_set.h"
#include "store/crypto/seal.h"
#include "store/restore/chunk_index.h"

namespace kr::store {
namespace gc {

std::string condemned_key(std::string_view pack) { return std::string(kCondemnedPrefix) + std::string(pack); }
std::string deleting_key(std::string_view pack) { return std::string(kDeletingPrefix) + std::string(pack); }

bool is_pack_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view pack_name_of(std::string_view key) {
  if (!key.starts_with("packs/")) return {};
  std::string_view rest = key.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view name = rest.substr(slash + 1);
  if (!is_pack_name(name) || pack::key(name) != key) return {};
  return name;
}

namespace {

// What one call learns about one pack from the index and the live set.
struct PackUse {
  std::vector<std::string> index_keys;
  std::vector<const pack::IndexSegment*> segments;
  uint64_t pack_len = 0;
  int64_t newest_ms = 0;
  bool settled = false;
  std::vector<pack::Entry> live;
  uint64_t live_bytes = 0;
};

// now - then, saturating: a wild time in the caller's map must not wrap
// round into "long ago".
int64_t elapsed(int64_t now, int64_t then) {
  int64_t d;
  if (__builtin_sub_overflow(now, then, &d))
    return then > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return d;
}

// The device's journal has reached the segment's number (a segment without
// a number counts as reached); a device without journal has reached nothing.
bool settled(std::string_view index_key, const std::unordered_map<std::string, uint64_t>& heads) {
  std::optional<std::string_view> device = model::split_key(index_key);
  auto head = heads.find(std::string(device.value_or("")));
  if (head == heads.end()) return false;
  std::optional<uint64_t> seq = model::parse_seq(index_key);
  return !seq || *seq <= head->second;
}

// Adds to `live` the chunks of the replaced versions that the window keeps.
// On the wall clock alone those replaced after the cutoff; with a held clock
// also those that this device has not yet seen replaced for the whole window
// on it (first sights noted in gc_seen, their keys in `sighted`).
void add_kept(const restore::IndexedScan& indexed, const AgeJudgement& age, std::chrono::seconds keep, int64_t cutoff,
              std::unordered_map<std::string, int64_t>& gc_seen, std::unordered_set<std::string>& sighted,
              ChunkIdSet& live) {
  if (!age.held_ms) {
    for (const KeptVersion& k : model::kept_versions(indexed.versions, indexed.replaced, cutoff))
      live.add(k.version->chunks.begin(), k.version->chunks.end());
    return;
  }
  const int64_t held = *age.held_ms;
  const int64_t keep_ms = window_ms(keep);
  for (const KeptVersion& k :
       model::kept_versions(indexed.versions, indexed.replaced, std::numeric_limits<int64_t>::min())) {
    std::string key(kReplacedSightPrefix);
    key.append(k.version->hash).append(":").append(k.version->path);
    int64_t& first = gc_seen.try_emplace(key, held).first->second;
    if (first > held) first = held;  // a reset count: seen just now
    const bool old_enough = k.replaced_ms <= cutoff && held_since(held, first) >= keep_ms;
    sighted.insert(std::move(key));
    if (!old_enough) live.add(k.version->chunks.begin(), k.version->chunks.end());
  }
}

// When this process first saw another device's newest hold, on the clock
// that counts time asleep, for callers without a held clock. Lost at a
// restart, which only delays the taking.
struct HoldSights {
  std::mutex mu;
  std::map<std::string, platform::BootClock::time_point> at;
};

HoldSights& hold_sights() {
  static HoldSights* sights = new HoldSights;  // never destroyed: used until exit
  return *sights;
}

std::string hold_key(uint64_t n) {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(n));
  return std::string(kHoldPrefix) + digits;
}

// A collection's storage calls that change something are made only this
// long before its hold ends, so that each lands (within its time limit)
// before another device may take the hold.
constexpr std::chrono::minutes kLastCallBefore{5};

}  // namespace
}  // namespace gc

Result<std::optional<bool>> Vault::take_collector_hold(
    std::string_view device, int64_t now_ms, platform::BootClock::time_point taken_at,
    const std::function<platform::BootClock::time_point()>& boot_now, std::string& key,
    std::unordered_map<std::string, int64_t>* gc_seen, std::optional<int64_t> held_ms) const {
  std::vector<std::string> keys = KR_TRY(storage->list(gc::kHoldPrefix));
  // Seen from no earlier than the listing's answer.
  const platform::BootClock::time_point listed_at = boot_now();
  uint64_t newest = 0;
  std::string newest_key;
  for (const std::string& key : keys) {
    std::optional<uint64_t> n = model::parse_seq(key);
    if (n && *n >= newest && *n < std::numeric_limits<uint64_t>::max()) {
      newest = *n;
      newest_key = key;
    }
  }
  bool from_other = false;
  if (!newest_key.empty()) {
    auto hold = get_record<gc::Hold>(newest_key);
    if (!hold && hold.error() != Error::Kind::NotFound && hold.error() != Error::Kind::Corrupt)
      return std::unexpected(std::move(hold.error()));
    // A hold that does not read is another's: only waiting follows from it.
    if (!hold || hold->by != device) {
      // Either clock only ever under-counts the time that really passed.
      bool stood = false;
      if (gc_seen && held_ms) {
        const std::string sight = std::string(gc::kHoldSightPrefix) + newest_key;
        std::erase_if(*gc_seen,
                      [&](const auto& e) { return e.first.starts_with(gc::kHoldSightPrefix) && e.first != sight; });
        int64_t& first = gc_seen->try_emplace(sight, *held_ms).first->second;
        if (first > *held_ms) first = *held_ms;  // a reset count: seen just now
        stood = held_since(*held_ms, first) >= std::chrono::milliseconds(kCollectorHold).count();
      }
      gc::HoldSights& sights = gc::hold_sights();
      std::lock_guard lock(sights.mu);
      const std::string sight = repo_id + "\n" + std::string(device) + "\n" + newest_key;
      const auto first = sights.at.try_emplace(sight, listed_at).first->second;
      if (!stood && taken_at - first < kCollectorHold) return std::optional<bool>{};
      sights.at.erase(sight);
      from_other = true;
    }
  }
  key = gc::hold_key(newest + 1);
  auto took = storage->put_new(key, sealed_record(key, gc::Hold{std::string(device), now_ms}));
  if (!took) {
    if (took.error() == Error::Kind::AlreadyExists) return std::optional<bool>{};
    return std::unexpected(std::move(took.error()));
  }
  // The older holds only make the listing longer.
  for (const std::string& key : keys) (void)storage->remove(key);
  return std::optional<bool>{from_other};
}

Result<bool> Vault::holds_collector_hold(std::string_view device, std::string_view key) const {
  auto hold = get_record<gc::Hold>(key);
  if (!hold && hold.error() != Error::Kind::NotFound && hold.error() != Error::Kind::Corrupt)
    return std::unexpected(std::move(hold.error()));
  return hold && hold->by == device;
}

Result<gc::GcStats> Vault::gc(const gc::GcOptions& options, std::unordered_map<std::string, int64_t>& gc_seen,
                              std::string_view device, int64_t now_ms) const {
  using gc::PackUse;
  gc::GcStats stats;
  // Read again at every collection: a newer build may have raised the
  // vault's format since this one opened it.
  KR_CHECK(read_config(*storage));
  // Before the hold is asked for: its end is counted from no later than the
  // moment another device could first see it.
  const platform::BootClock::time_point held_from = options.boot_now();
  std::string hold_key;
  std::optional<bool> taken = KR_TRY(
      take_collector_hold(device, now_ms, held_from, options.boot_now, hold_key, &gc_seen, options.age.held_ms));
  if (!taken) {
    stats.held_elsewhere = true;
    return stats;
  }
  // Markers may have come and gone while another device held the vault.
  if (*taken) gc_seen.clear();
  // Checked before each call that changes something: a call that slept or
  // stalled past its hold changes nothing more.
  // Where the storage cannot create exclusively, a device that raced for the
  // same hold may have put it after us: the hold is read again before each
  // change, and the one whose put stayed is the only one that acts.
  const bool exclusive = storage->creates_exclusively();
  auto in_hold = [&]() -> Result<void> {
    if (options.boot_now() - held_from >= kCollectorHold - gc::kLastCallBefore)
      return std::unexpected(Error::backend("the cleanup outlasted its hold on the vault; the next one starts afresh"));
    if (!exclusive && !KR_TRY(holds_collector_hold(device, hold_key)))
      return std::unexpected(Error::backend("another device took the hold on the vault; this cleanup stops"));
    return {};
  };

  const std::chrono::seconds keep = options.age.window(KR_TRY(keep_period(options.keep)));
  const int64_t cutoff = history_cutoff_ms(now_ms, keep);

  auto marked = [&](std::string_view prefix) -> Result<std::unordered_set<std::string>> {
    std::unordered_set<std::string> names;
    for (const std::string& key : KR_TRY(storage->list(prefix)))
      if (key.starts_with(prefix)) names.insert(key.substr(prefix.size()));
    return names;
  };
  // Listed after the hold was taken: a deletion that an earlier collection
  // began shows here, or that collection stopped before its first delete.
  const std::unordered_set<std::string> condemned = KR_TRY(marked(gc::kCondemnedPrefix));
  const std::unordered_set<std::string> deleting = KR_TRY(marked(gc::kDeletingPrefix));

  // The deleting marker goes first and must have landed (its put returned)
  // before any delete is made; then the condemned marker is read again, since
  // an earlier collection's withdrawal, given up and landing late, may have
  // removed it since it was listed, and a writer may then have relied on the
  // pack. The markers go last, the deleting one after the condemned one, once
  // the pack's delete returned. False when the pack stays.
  auto delete_pack = [&](const std::string& name, const std::vector<std::string>& index_keys) -> Result<bool> {
    if (!deleting.contains(name)) {
      KR_CHECK(in_hold());
      KR_CHECK(put_record(gc::deleting_key(name), gc::Condemned{name, now_ms, std::string(device)}));
      if (!KR_TRY(is_condemned(name))) return false;
    }
    for (const std::string& key : index_keys) {
      KR_CHECK(in_hold());
      KR_CHECK(storage->remove(key));
    }
    KR_CHECK(in_hold());
    KR_CHECK(storage->remove(pack::key(name)));
    KR_CHECK(in_hold());
    KR_CHECK(storage->remove(gc::condemned_key(name)));
    KR_CHECK(in_hold());
    KR_CHECK(storage->remove(gc::deleting_key(name)));
    return true;
  };

  Scan scan = KR_TRY(this->scan());
  // A record of a newer build may name chunks in a member this build does not
  // know: nothing is judged on a journal it cannot wholly read.
  if (!scan.unread.empty() || std::any_of(scan.damaged.begin(), scan.damaged.end(), [](const DamagedObject& d) {
        return d.error.kind() == Error::Kind::Newer;
      }))
    return std::unexpected(Error::newer_records());
  // A damaged journal object may hold versions whose chunks are live, and a
  // damaged index segment hides a pack that a marker may name: nothing is
  // judged until every object reads.
  if (!scan.damaged.empty())
    return std::unexpected(std::move(scan.damaged.front().error).context("not cleaning up while vault objects are damaged"));
  const std::unordered_map<std::string, uint64_t> heads = scan.journal_heads;
  auto [indexed, index] = restore::ChunkIndex::build(std::move(scan));

  // A device whose journal stood still for longer than the hold and the
  // history window together (a computer that died, was stolen or set up
  // anew between a batch's pack and its journal) has its packs judged as any
  // other's: a version it commits after waking would have its writer find
  // the pack condemned or gone, and give the batch up. Measured from this
  // device's first sight of that journal head, on the held clock when there
  // is one, else the wall clock; the sights stay in gc_seen.
  std::unordered_set<std::string> sighted;
  std::unordered_map<std::string, bool> abandoned_devices;
  auto abandoned = [&](std::string_view index_key) {
    const std::string device_id(model::split_key(index_key).value_or(""));
    if (auto known = abandoned_devices.find(device_id); known != abandoned_devices.end()) return known->second;
    auto head = heads.find(device_id);
    std::string key(gc::kHeadSightPrefix);
    key.append(device_id).append(":").append(head == heads.end() ? "-" : std::to_string(head->second));
    const int64_t clock = options.age.held_ms.value_or(now_ms);
    int64_t& first = gc_seen.try_emplace(key, clock).first->second;
    if (first > clock) first = clock;  // a reset count or a clock set back: seen just now
    sighted.insert(key);
    const int64_t still = options.age.held_ms ? held_since(clock, first) : gc::elapsed(clock, first);
    const int64_t hold = std::chrono::milliseconds(kCollectorHold).count(), window = window_ms(keep);
    const int64_t limit = window > std::numeric_limits<int64_t>::max() - hold ? std::numeric_limits<int64_t>::max()
                                                                               : window + hold;
    return abandoned_devices[device_id] = still >= limit;
  };

  // Ascending byte order of the names, as the walk below needs.
  std::map<std::string, PackUse> uses;
  for (const auto& [key, segment] : index) {
    PackUse& use = uses[segment.pack];
    use.index_keys.push_back(key);
    use.segments.push_back(&segment);
    use.pack_len = segment.pack_len;
    use.newest_ms = std::max(use.newest_ms, segment.at_ms);
    use.settled = gc::settled(key, heads) || abandoned(key);
  }

  // Every chunk a current or kept version names, as one sorted array: at a
  // million files a node-based set of them would be most of the collection.
  ChunkIdSet live;
  for (const auto& [path, versions] : model::current_versions(indexed.versions))
    for (const FileVersion* v : versions)
      if (!v->deleted) live.add(v->chunks.begin(), v->chunks.end());
  gc::add_kept(indexed, options.age, keep, cutoff, gc_seen, sighted, live);
  live.seal();
  // The versions have given what they had to give.
  indexed.versions = {};
  indexed.replaced = {};

  const std::vector<std::string> pack_keys = KR_TRY(storage->list("packs/"));
  std::unordered_set<std::string> present;
  for (const std::string& key : pack_keys)
    if (std::string_view name = gc::pack_name_of(key); !name.empty()) present.emplace(name);
  // A live chunk is placed in a pack that is there and not condemned when
  // one holds it: an index segment whose pack went (a writer killed before
  // its last check) or that a marker holds must not leave the pack that
  // really keeps the chunk without live bytes.
  auto standing = [&](const std::string& pack) {
    return !present.contains(pack) ? 0 : condemned.contains(pack) || deleting.contains(pack) ? 1 : 2;
  };
  std::unordered_set<ChunkId, ChunkIdHash> doubtful;
  for (const ChunkId& id : live) {
    auto at = indexed.chunks.chunks.find(id);
    if (at != indexed.chunks.chunks.end() && standing(at->second.pack) < 2) doubtful.insert(id);
  }
  if (!doubtful.empty()) {
    auto newer = [&](const std::string& a, const std::string& b) {
      const int64_t a_ms = indexed.chunks.packs.find(a)->second.at_ms, b_ms = indexed.chunks.packs.find(b)->second.at_ms;
      return a_ms > b_ms || (a_ms == b_ms && a > b);
    };
    for (const auto& [key, segment] : index) {
      const int rank = standing(segment.pack);
      for (const pack::Entry& e : segment.entries) {
        if (!doubtful.contains(e.id)) continue;
        restore::Location& held = indexed.chunks.chunks.find(e.id)->second;
        const int held_rank = standing(held.pack);
        if (rank > held_rank || (rank == held_rank && newer(segment.pack, held.pack)))
          held = restore::Location{segment.pack, e.offset, e.len};
      }
    }
  }

  for (const ChunkId& id : live) {
    auto at = indexed.chunks.chunks.find(id);
    if (at == indexed.chunks.chunks.end()) continue;
    auto use = uses.find(at->second.pack);
    if (use == uses.end()) continue;
    use->second.live.push_back(pack::Entry{id, at->second.offset, at->second.len});
    use->second.live_bytes += at->second.len;
  }

  // A pack holds no live chunk when each of its live ids is placed in
  // another pack; before it is condemned or deleted for that, those copies
  // are read there and must open, or a damaged newer copy would take the
  // only intact one with it. Only a dead pack's duplicates are read.
  std::unordered_set<ChunkId, ChunkIdHash> intact;
  auto copies_intact = [&](const PackUse& use) -> Result<bool> {
    for (const pack::IndexSegment* segment : use.segments)
      for (const pack::Entry& e : segment->entries) {
        if (!live.contains(e.id) || intact.contains(e.id)) continue;
        auto at = indexed.chunks.chunks.find(e.id);
        if (at == indexed.chunks.chunks.end()) return false;
        const restore::Location& copy = at->second;
        auto sealed = storage->get_range(pack::key(copy.pack), copy.offset, copy.len);
        if (!sealed && sealed.error() != Error::Kind::NotFound && sealed.error() != Error::Kind::Corrupt)
          return std::unexpected(std::move(sealed.error()));
        if (!sealed || !crypto::open_chunk(keys, e.id, *sealed)) return false;
        intact.insert(e.id);
      }
    return true;
  };

  const int64_t grace = options.grace.count();
  const int64_t min_age = options.min_age.count();
  uint64_t chosen = 0;
  for (auto& [name, use] : uses) {
    stats.stored_bytes += use.pack_len;
    stats.live_bytes += use.live_bytes;
    // A foreign name is counted but never acted on.
    if (!gc::is_pack_name(name)) continue;
    const bool judged = use.settled && gc::elapsed(now_ms, use.newest_ms) >= min_age;
    const std::string marker = gc::condemned_key(name);

    if (condemned.contains(name)) {
      // A deletion once begun is finished: its deletes may land whenever.
      const bool begun = deleting.contains(name);
      if (begun || (use.live_bytes == 0 && judged && KR_TRY(copies_intact(use)))) {
        const int64_t seen = gc_seen.try_emplace(name, now_ms).first->second;
        if (!begun && gc::elapsed(now_ms, seen) < grace) continue;
        if (KR_TRY(delete_pack(name, use.index_keys))) {
          ++stats.deleted;
          stats.freed_bytes += use.pack_len;
          stats.stored_bytes -= use.pack_len;
        }
        gc_seen.erase(name);
      } else {
        KR_CHECK(in_hold());
        KR_CHECK(storage->remove(marker));
        gc_seen.erase(name);
        ++stats.needed_again;
      }
      continue;
    }

    // A first sight of the pack unindexed means nothing once it is named.
    gc_seen.erase(name);
    if (!judged) continue;
    if (use.live_bytes == 0) {
      if (!KR_TRY(copies_intact(use))) continue;
      KR_CHECK(in_hold());
      KR_CHECK(put_record(marker, gc::Condemned{name, now_ms, std::string(device)}));
      gc_seen[name] = now_ms;
      ++stats.condemned;
    } else if (use.live_bytes <= use.pack_len &&
               static_cast<double>(use.pack_len) * options.repack_ratio > static_cast<double>(use.live_bytes) &&
               use.pack_len - use.live_bytes >= options.min_dead_bytes &&
               use.live_bytes <= options.max_repack_bytes - std::min(chosen, options.max_repack_bytes)) {
      std::vector<std::pair<ChunkId, Bytes>> sealed = KR_TRY(read_sealed_chunks(name, use.live));
      for (auto& chunk : sealed) stats.repack.push_back(std::move(chunk));
      // A damaged pack gives nothing but still uses up its allowance.
      chosen += use.live_bytes;
    }
  }

  // Markers whose pack has no index segment left: an interrupted deletion.
  for (const std::string& name : condemned) {
    if (uses.contains(name) || !gc::is_pack_name(name)) continue;
    const int64_t seen = gc_seen.try_emplace(name, now_ms).first->second;
    if (!deleting.contains(name) && gc::elapsed(now_ms, seen) < grace) continue;
    (void)KR_TRY(delete_pack(name, {}));
    gc_seen.erase(name);
  }
  // A deleting marker whose condemned marker went: either its deletion ended
  // and only the last removal failed, or the pack was found needed just as
  // its deletion began. The pack stays avoided by writers until it is gone.
  for (const std::string& name : deleting) {
    if (condemned.contains(name) || uses.contains(name) || present.contains(name) || !gc::is_pack_name(name)) continue;
    KR_CHECK(in_hold());
    KR_CHECK(storage->remove(gc::deleting_key(name)));
  }

  // Packs that no index segment names and no marker holds: a writer killed
  // between storing a pack and its index segment left them, or a live one is
  // about to name them. Neither the storage's clock nor a writer's is trusted;
  // such a pack goes the way of a pack without live chunks, on this device's
  // clock alone: first seen here, condemned once it stayed unindexed for
  // `grace`, and deleted (above, as a marker without index) `grace` after
  // that. A writer that names it meanwhile has its marker withdrawn.
  std::unordered_set<std::string> unindexed;
  for (const std::string& key : pack_keys) {
    const std::string name(gc::pack_name_of(key));
    if (name.empty() || uses.contains(name) || condemned.contains(name)) continue;
    unindexed.insert(name);
    const int64_t seen = gc_seen.try_emplace(name, now_ms).first->second;
    if (gc::elapsed(now_ms, seen) < grace) continue;
    KR_CHECK(in_hold());
    KR_CHECK(put_record(gc::condemned_key(name), gc::Condemned{name, now_ms, std::string(device)}));
    gc_seen[name] = now_ms;
    ++stats.unindexed_condemned;
  }

  // Temporary files of writes cut short, by the same reasoning: a live
  // writer's own (a staged segment waiting for its turn, a put under way) looks
  // the same, and the storage's dates are not this device's clock; one goes
  // once it stayed from this device's first sight for `leftover_age`. A
  // writer whose file went fails that put and makes it again.
  std::unordered_set<std::string> leftovers;
  for (std::string& path : KR_TRY(storage->list_leftovers())) {
    const int64_t seen = gc_seen.try_emplace(path, now_ms).first->second;
    if (gc::elapsed(now_ms, seen) < options.leftover_age.count()) {
      leftovers.insert(std::move(path));
      continue;
    }
    KR_CHECK(in_hold());
    if (KR_TRY(storage->remove_leftover(path))) ++stats.leftovers_removed;
    gc_seen.erase(path);
  }

  std::erase_if(gc_seen, [&](const auto& entry) {
    const std::string& name = entry.first;
    return !condemned.contains(name) && !uses.contains(name) && !unindexed.contains(name) && !leftovers.contains(name) &&
           !sighted.contains(name);
  });
  return stats;
}

}  // namespace kr::store

namespace kr::json {

using store::gc::Condemned;
using store::gc::Hold;

namespace {
constexpr std::string_view condemned_names[] = {"pack", "at_ms", "by"};
constexpr bool condemned_required[] = {true, true, true};
}  // namespace

Read<Condemned> Codec<Condemned>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Condemned", condemned_names, condemned_required));
  Condemned c;
  c.pack = KR_TRY(f.req<std::string>(0));
  c.at_ms = KR_TRY(f.req<int64_t>(1));
  c.by = KR_TRY(f.req<std::string>(2));
  return c;
}

namespace {
constexpr std::string_view hold_names[] = {"by", "at_ms"};
constexpr bool hold_required[] = {true, true};
}  // namespace

Read<Hold> Codec<Hold>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Hold", hold_names, hold_required));
  Hold h;
  h.by = KR_TRY(f.req<std::string>(0));
  h.at_ms = KR_TRY(f.req<int64_t>(1));
  return h;
}

void Codec<Hold>::write(Writer& w, const Hold& h) {
  w.begin_object();
  w.field("by", h.by);
  w.field("at_ms", h.at_ms);
  w.end_object();
}

void Codec<Condemned>::write(Writer& w, const Condemned& c) {
  w.begin_object();
  w.field("pack", c.pack);
  w.field("at_ms", c.at_ms);
  w.field("by", c.by);
  w.end_object();
}

}  // namespace kr::json
