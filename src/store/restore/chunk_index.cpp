/*
 * Turns index segments into a table that tells which pack, offset and length hold a chunk, with
 * further copies kept aside. scan_index and read_index fetch the segments and pass them to
 * ChunkIndex::build; the IndexedScan it returns then answers lookups from memory. read_index_after
 * instead returns one device's segments as they are. Unreadable segments are collected as damaged,
 * except when read_index_after is given no list for them.
 */
#include "store/restore/chunk_index.h"

#include <algorithm>

#include "common/error.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"

namespace kr::store {

namespace restore {

std::pair<IndexedScan, std::vector<std::pair<std::string, pack::IndexSegment>>> ChunkIndex::build(Scan scan) {
  IndexedScan out;
  std::stable_sort(scan.versions.begin(), scan.versions.end(),
                   [](const FileVersion& a, const FileVersion& b) { return a.at_ms < b.at_ms; });
  out.versions = std::move(scan.versions);
  out.replaced = std::move(scan.replaced);
  out.damaged = std::move(scan.damaged);

  ChunkIndex& index = out.chunks;
  // Must finish before the next loop, which looks up pack times without checking for a miss. If
  // several segments name a pack, the last one sets its entry; i is the segment's position in the
  // list returned beside the index.
  for (size_t i = 0; i < scan.index.size(); ++i) {
    const pack::IndexSegment& s = scan.index[i].second;
    index.packs.insert_or_assign(s.pack, IndexedPack{s.pack_len, i, s.at_ms});
  }
  for (const auto& [key, s] : scan.index) {
    for (const pack::Entry& e : s.entries) {
      auto [it, fresh] = index.chunks.try_emplace(e.id, Location{s.pack, e.offset, e.len});
      if (fresh) continue;
      Location& held = it->second;
      if (held.pack == s.pack) continue;  // listed twice in one pack: the first entry stays
      int64_t held_at = index.packs.find(held.pack)->second.at_ms;
      Location lost{s.pack, e.offset, e.len};
      // The newer pack wins: if A from time 100 is held and B from 200 lists the chunk too, B
      // takes the place and A becomes the spare. At equal times the greater pack name wins, so the
      // choice does not depend on segment order.
      if (s.at_ms > held_at || (s.at_ms == held_at && s.pack > held.pack)) std::swap(held, lost);
      index.elsewhere[e.id].push_back(std::move(lost));
    }
  }
  auto newer = [&](const Location& a, const Location& b) {
    const int64_t a_at = index.packs.find(a.pack)->second.at_ms, b_at = index.packs.find(b.pack)->second.at_ms;
    return a_at > b_at || (a_at == b_at && a.pack > b.pack);
  };
  for (auto& [id, places] : index.elsewhere) {
    // Newest first. Entries of one pack compare as equal and end up side by side, which
    // std::unique needs.
    std::sort(places.begin(), places.end(), newer);
    // A pack named by several segments lists the chunk once.
    places.erase(std::unique(places.begin(), places.end(),
                             [](const Location& a, const Location& b) { return a.pack == b.pack; }),
                 places.end());
    // The held pack can be among the spares: with B held at 200, a segment of A at 100 loses, then
    // another of A at 300 wins.
    std::erase_if(places, [&, &held = index.chunks.find(id)->second](const Location& l) { return l.pack == held.pack; });
  }
  return {std::move(out), std::move(scan.index)};
}

std::optional<ChunkPlace> IndexedScan::locate(const ChunkId& id) const {
  auto it = chunks.chunks.find(id);
  if (it == chunks.chunks.end()) return std::nullopt;
  return ChunkPlace{it->second.pack, it->second.offset, it->second.len};
}

// Empty both for an unknown chunk and for one with a single copy; locate tells them apart.
std::vector<ChunkPlace> IndexedScan::elsewhere(const ChunkId& id) const {
  std::vector<ChunkPlace> out;
  if (auto it = chunks.elsewhere.find(id); it != chunks.elsewhere.end())
    for (const Location& l : it->second) out.push_back(ChunkPlace{l.pack, l.offset, l.len});
  return out;
}

std::optional<PackInfo> IndexedScan::pack_info(std::string_view pack) const {
  auto it = chunks.packs.find(pack);
  if (it == chunks.packs.end()) return std::nullopt;
  return PackInfo{it->second.len, it->second.order};
}

}  // namespace restore

Result<std::vector<std::pair<uint64_t, pack::IndexSegment>>> Vault::read_index_after(
    std::string_view device, uint64_t after, std::vector<DamagedObject>* damaged) const {
  std::vector<std::string> keys =
      KR_TRY(storage->list_after(model::index_prefix(device), model::index_key(device, after)));
  std::vector<std::pair<uint64_t, pack::IndexSegment>> out;
  out.reserve(keys.size());
  if (!damaged) {
    std::vector<pack::IndexSegment> segments = KR_TRY(fetch_index_segments(keys));
    for (size_t i = 0; i < keys.size(); ++i)
      out.emplace_back(model::parse_seq(keys[i]).value_or(0), std::move(segments[i]));
    return out;
  }
  auto segments = KR_TRY(fetch_each(keys, [this](std::string_view k) { return get_index_segment(k); }));
  // Cleared only once listing and fetching have succeeded, so an early error leaves the caller's
  // list untouched.
  damaged->clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (segments[i]) out.emplace_back(model::parse_seq(keys[i]).value_or(0), std::move(*segments[i]));
    else damaged->push_back(DamagedObject{std::move(keys[i]), std::move(segments[i].error())});
  }
  return out;
}

Result<restore::IndexedScan> Vault::scan_index() const {
  Scan scan = KR_TRY(this->scan());
  return restore::ChunkIndex::build(std::move(scan)).first;
}

// Reads only the objects under "index/", so versions and replaced stay empty, unlike in
// scan_index.
Result<restore::IndexedScan> Vault::read_index() const {
  Scan scan;
  std::vector<std::string> keys = KR_TRY(storage->list("index/"));
  std::erase_if(keys, [](const std::string& k) { return !model::is_numbered_key(k); });
  auto segments = KR_TRY(fetch_each(keys, [this](std::string_view k) { return get_index_segment(k); }));
  scan.index.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (segments[i]) scan.index.emplace_back(std::move(keys[i]), std::move(*segments[i]));
    else scan.damaged.push_back(DamagedObject{std::move(keys[i]), std::move(segments[i].error())});
  }
  return restore::ChunkIndex::build(std::move(scan)).first;
}

}  // namespace kr::store
