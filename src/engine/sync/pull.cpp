/*
 * Keeps in memory where each chunk lies among the packs, and holds small helpers for a pull: a
 * byte form for entries, the wait between pulls and device names. Index segments enter through
 * add_segment, which puts new chunks in recent_; fold_recent later merges them into sorted_, and
 * find looks through both. An id is in one of the two at a time. Places refer to packs by position
 * in packs_, so that order must not change until clear() empties everything.
 */
#include "engine/sync/pull.h"

#include <algorithm>
#include <utility>

#include "common/json.h"
#include "common/utf8.h"

namespace kr::engine::sync {

using store::restore::ChunkPlace;
using store::restore::PackInfo;

namespace {

bool by_id(const store::ChunkId& a, const store::ChunkId& b) { return a.bytes < b.bytes; }

// Folded when the recent map outgrows this, or a quarter of the sorted
// array: each fold copies the array once, so a table filled chunk by chunk
// costs a few copies of itself, and the map stays small.
constexpr size_t kRecentAtLeast = 1 << 14;

}  // namespace

// All five go together: a Place or a pack number left behind would point into a packs_ that no
// longer matches.
void ChunkTable::clear() {
  packs_ = {};
  pack_numbers_ = {};
  sorted_ = {};
  recent_ = {};
  elsewhere_ = {};
}

ChunkTable::Place* ChunkTable::find(const store::ChunkId& id) {
  return const_cast<Place*>(std::as_const(*this).find(id));
}

// The pointer is good only until entries move, as they do in fold_recent.
const ChunkTable::Place* ChunkTable::find(const store::ChunkId& id) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const Slot& s, const store::ChunkId& k) { return by_id(s.id, k); });
  if (it != sorted_.end() && it->id == id) return &it->place;
  auto r = recent_.find(id);
  return r == recent_.end() ? nullptr : &r->second;
}

void ChunkTable::fold_recent() {
  // With 40,000 sorted entries a quarter is 10,000, so the fold waits for 16,384; with 100,000 it
  // waits for 25,000.
  if (recent_.size() < std::max(kRecentAtLeast, sorted_.size() / 4)) return;
  const size_t old = sorted_.size();
  sorted_.reserve(old + recent_.size());
  for (const auto& [id, place] : recent_) sorted_.push_back(Slot{id, place});
  recent_ = {};
  // Just the appended tail is out of order, since a map gives its entries unsorted; inplace_merge
  // needs both halves sorted by the same rule.
  std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end(),
            [](const Slot& a, const Slot& b) { return by_id(a.id, b.id); });
  std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end(),
                     [](const Slot& a, const Slot& b) { return by_id(a.id, b.id); });
}

// Returns the ids whose place is now the one this segment gives, whether new, moved from an older
// pack or listed again in the same pack. Ids that stay with a newer pack are left out.
std::vector<store::ChunkId> ChunkTable::add_segment(const store::pack::IndexSegment& s) {
  // The number is the position the pack takes in packs_ just below. A pack seen before keeps its
  // number and its first recorded length and time.
  auto [number, fresh_pack] = pack_numbers_.try_emplace(s.pack, static_cast<uint32_t>(packs_.size()));
  if (fresh_pack) packs_.push_back(Pack{s.pack, s.pack_len, s.at_ms});
  const uint32_t pack = number->second;
  std::vector<store::ChunkId> placed;
  placed.reserve(s.entries.size());
  for (const store::pack::Entry& e : s.entries) {
    const Place here{e.offset, e.len, pack};
    Place* held = find(e.id);
    if (!held) {
      recent_.emplace(e.id, here);
      placed.push_back(e.id);
      continue;
    }
    if (held->pack != pack) {
      // If the held pack is from time 10 and this one from 20, the chunk moves here and the old
      // place goes to elsewhere_; if this one is from 5, its own place goes there and the id is
      // not returned.
      const Pack& other = packs_[held->pack];
      // A pack name is compared byte by byte, then by length.
      const bool newer = s.at_ms > other.at_ms || (s.at_ms == other.at_ms && s.pack > other.name);
      // The place that loses is kept, to read from if the other pack went.
      const Place lost = newer ? *held : here;
      std::vector<Place>& others = elsewhere_[e.id];
      if (std::none_of(others.begin(), others.end(), [&](const Place& p) { return p.pack == lost.pack; }))
        others.push_back(lost);
      if (!newer) continue;
    }
    *held = here;
    placed.push_back(e.id);
  }
  // Done after the loop, when no held pointer is in use.
  fold_recent();
  return placed;
}

// Each chunk carries its pack's number, which indexes out.packs, so the names are copied in packs_
// order.
store::KnownChunks ChunkTable::known_chunks() const {
  store::KnownChunks out;
  out.packs.reserve(packs_.size());
  for (const Pack& p : packs_) out.packs.push_back(p.name);
  out.chunks.reserve(chunk_count());
  for (const Slot& s : sorted_) out.chunks.emplace_back(s.id, s.place.pack);
  for (const auto& [id, place] : recent_) out.chunks.emplace_back(id, place.pack);
  return out;
}

std::optional<ChunkPlace> ChunkTable::locate(const store::ChunkId& id) const {
  const Place* p = find(id);
  if (!p) return std::nullopt;
  return ChunkPlace{packs_[p->pack].name, p->offset, p->len};
}

// Other places to read the chunk from, newest pack first; empty when the id is unknown or has one
// place.
std::vector<ChunkPlace> ChunkTable::elsewhere(const store::ChunkId& id) const {
  std::vector<ChunkPlace> out;
  auto it = elsewhere_.find(id);
  const Place* held = find(id);
  if (it == elsewhere_.end() || !held) return out;
  std::vector<Place> places;
  // A pack listed again with a later time can win back a chunk while its earlier place is still in
  // elsewhere_, so the held pack is skipped.
  for (const Place& p : it->second)
    if (p.pack != held->pack) places.push_back(p);
  std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
    const Pack &pa = packs_[a.pack], &pb = packs_[b.pack];
    return pa.at_ms > pb.at_ms || (pa.at_ms == pb.at_ms && pa.name > pb.name);
  });
  for (const Place& p : places) out.push_back(ChunkPlace{packs_[p.pack].name, p.offset, p.len});
  return out;
}

std::optional<PackInfo> ChunkTable::pack_info(std::string_view pack) const {
  auto it = pack_numbers_.find(pack);
  if (it == pack_numbers_.end()) return std::nullopt;
  return PackInfo{packs_[it->second].len, it->second};
}

namespace {
// Id, offset and length, 44 bytes; decode_entries reads at 0, 32 and 40 to match.
constexpr size_t kEntryBytes = 32 + 8 + 4;
}  // namespace

std::vector<uint8_t> encode_entries(const std::vector<store::pack::Entry>& entries) {
  std::vector<uint8_t> out;
  out.reserve(entries.size() * kEntryBytes);
  // Lowest byte first on every machine: 258 begins 02 01.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const store::pack::Entry& e : entries) {
    out.insert(out.end(), e.id.bytes.begin(), e.id.bytes.end());
    put(e.offset, 8);
    put(e.len, 4);
  }
  return out;
}

// 88 bytes give two entries, 45 give none, and empty input gives an empty list.
std::optional<std::vector<store::pack::Entry>> decode_entries(std::span<const uint8_t> bytes) {
  if (bytes.size() % kEntryBytes != 0) return std::nullopt;
  std::vector<store::pack::Entry> out(bytes.size() / kEntryBytes);
  auto get = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    // Widened before the shift, which reaches 56 bits.
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes.data() + i * kEntryBytes;
    std::copy(p, p + 32, out[i].id.bytes.begin());
    out[i].offset = get(p + 32, 8);
    out[i].len = static_cast<uint32_t>(get(p + 40, 4));
  }
  return out;
}

Duration pull_wait(Duration interval, Duration since_activity) {
  // An interval of 10 s stays 10 s up to 119 s after activity, becomes 30 s from 120 s and 60 s
  // from 1800 s.
  uint64_t factor = since_activity.secs < 120 ? 1 : since_activity.secs < 1800 ? 3 : 6;
  return interval.times(factor);
}

std::string device_names_json(const std::unordered_map<std::string, std::string>& names) {
  json::Writer w;
  w.begin_object();
  for (const auto& [id, name] : names) {
    w.key(id);
    w.string(name);
  }
  w.end_object();
  return w.take();
}

std::string device_name(const std::unordered_map<std::string, std::string>& names, std::string_view id) {
  if (auto it = names.find(std::string(id)); it != names.end()) return it->second;
  size_t end = 0;
  // Steps at least one byte, so a zero from utf8_sequence can't stall the count; an unnamed id
  // "0123456789ab" shows as "01234567".
  for (int chars = 0; chars < 8 && end < id.size(); ++chars) end += std::max<size_t>(utf8_sequence(id, end), 1);
  return std::string(id.substr(0, std::min(end, id.size())));
}

}  // namespace kr::engine::sync
