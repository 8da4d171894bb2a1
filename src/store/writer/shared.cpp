/*
 * Decides whether a chunk can be skipped, from a map of chunks to packs, the condemned packs and
 * the time that list was last read. Each new list adds names and may turn on distrust of the map;
 * a reseed replaces both map and list and ends the distrust. Nothing here locks, so callers keep
 * the mutex for the whole call.
 */
#include "store/writer/shared.h"

#include <algorithm>

namespace kr::store {

bool WriterShared::is_known(const ChunkId& id) const {
  auto it = known.find(id);
  if (it == known.end()) return false;
  // A chunk without a pack name stays known even while the map is distrusted.
  if (!it->second) return true;
  return !reseed_needed && !condemned.contains(*it->second);
}

void WriterShared::update_condemned(const std::vector<std::string>& packs, Instant taken) {
  if (!refresh_limit) return;
  if (!last_refresh) {
    reseed_needed = true;
  } else {
    // A list older than the last refresh counts as no gap. With a limit of 100 s, a refresh at 50
    // s and a list taken at 151 s, the gap of 101 s forces a reseed.
    auto gap = taken > *last_refresh ? taken - *last_refresh : Instant::duration::zero();
    if (gap > *refresh_limit) reseed_needed = true;
  }
  if (!last_refresh || taken > *last_refresh) last_refresh = taken;
  condemned.insert(packs.begin(), packs.end());
}

void WriterShared::set_refresh_limit(std::chrono::milliseconds limit) {
  refresh_limit = limit;
  last_refresh.reset();
}

void WriterShared::reseed_known(const std::unordered_map<ChunkId, std::string, ChunkIdHash>& index,
                                const std::vector<std::string>& condemned_packs, Instant taken) {
  KnownChunks given;
  std::unordered_map<std::string, uint32_t> numbers;
  given.chunks.reserve(index.size());
  for (const auto& [id, pack] : index) {
    // A pack's number is its index in given.packs: packs p, q, p give 0, 1, 0.
    auto [it, fresh] = numbers.try_emplace(pack, static_cast<uint32_t>(given.packs.size()));
    if (fresh) given.packs.push_back(pack);
    given.chunks.emplace_back(id, it->second);
  }
  reseed_from_index(given, condemned_packs, taken);
}

void WriterShared::reseed_from_index(const KnownChunks& index, const std::vector<std::string>& condemned_packs,
                                Instant taken) {
  std::unordered_map<ChunkId, PackName, ChunkIdHash> next;
  next.reserve(index.chunks.size());
  for (const auto& [id, pack] : known)
    if (!pack) next.emplace(id, nullptr);
  std::vector<PackName> names;
  names.reserve(index.packs.size());
  for (const std::string& pack : index.packs) names.push_back(std::make_shared<const std::string>(pack));
  // An index entry replaces a carried-over null. A pack number out of range throws here, before
  // any member has changed.
  for (const auto& [id, pack] : index.chunks) next.insert_or_assign(id, names.at(pack));
  known = std::move(next);
  condemned = std::unordered_set<std::string>(condemned_packs.begin(), condemned_packs.end());
  reseed_needed = false;
  if (refresh_limit) last_refresh = taken;
}

void WriterShared::note_pack_chunks(const std::string& pack, const std::vector<ChunkId>& ids) {
  if (ids.empty()) return;
  auto name = std::make_shared<const std::string>(pack);
  for (const ChunkId& id : ids) known.insert_or_assign(id, name);
}

bool WriterShared::refresh_due(Instant now) const {
  if (!refresh_limit) return false;
  if (!last_refresh) return true;
  // A limit of 40 s gives 10 s; 100 s gives 20 s, not 25 s.
  auto every = std::min<std::chrono::milliseconds>(*refresh_limit / 4, std::chrono::seconds(20));
  return now - *last_refresh >= every;
}

}  // namespace kr::store
