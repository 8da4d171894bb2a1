#include "engine/sync/pull.h"

#include <algorithm>

#include "common/json.h"
#include "common/utf8.h"

namespace kr::engine::sync {

using store::restore::ChunkPlace;
using store::restore::IndexedPack;
using store::restore::Location;
using store::restore::PackInfo;

std::vector<store::ChunkId> ChunkTable::add_segment(const store::pack::IndexSegment& s) {
  auto [pit, fresh_pack] =
      index_.packs.try_emplace(s.pack, IndexedPack{s.pack_len, index_.packs.size(), s.at_ms});
  (void)fresh_pack;
  std::vector<store::ChunkId> placed;
  placed.reserve(s.entries.size());
  for (const store::pack::Entry& e : s.entries) {
    auto [it, fresh] = index_.chunks.try_emplace(e.id, Location{s.pack, e.offset, e.len});
    Location here{s.pack, e.offset, e.len};
    if (!fresh && it->second.pack != s.pack) {
      auto held = index_.packs.find(it->second.pack);
      int64_t held_at = held == index_.packs.end() ? INT64_MIN : held->second.at_ms;
      // The place that loses is kept, to read from if the other pack went.
      std::vector<Location>& others = index_.elsewhere[e.id];
      // A pack name is compared byte by byte, then by length.
      const bool newer = s.at_ms > held_at || (s.at_ms == held_at && s.pack > it->second.pack);
      Location& lost = newer ? it->second : here;
      if (std::none_of(others.begin(), others.end(), [&](const Location& l) { return l.pack == lost.pack; }))
        others.push_back(lost);
      if (!newer) continue;
    }
    it->second = std::move(here);
    placed.push_back(e.id);
  }
  return placed;
}

std::unordered_map<store::ChunkId, std::string, store::ChunkIdHash> ChunkTable::pack_of_chunks() const {
  std::unordered_map<store::ChunkId, std::string, store::ChunkIdHash> out;
  out.reserve(index_.chunks.size());
  for (const auto& [id, loc] : index_.chunks) out.emplace(id, loc.pack);
  return out;
}

std::optional<ChunkPlace> ChunkTable::locate(const store::ChunkId& id) const {
  auto it = index_.chunks.find(id);
  if (it == index_.chunks.end()) return std::nullopt;
  return ChunkPlace{it->second.pack, it->second.offset, it->second.len};
}

std::vector<ChunkPlace> ChunkTable::elsewhere(const store::ChunkId& id) const {
  std::vector<ChunkPlace> out;
  auto it = index_.elsewhere.find(id);
  if (it == index_.elsewhere.end()) return out;
  const std::string& held = index_.chunks.find(id)->second.pack;
  for (const Location& l : it->second)
    if (l.pack != held) out.push_back(ChunkPlace{l.pack, l.offset, l.len});
  auto at = [&](const ChunkPlace& p) {
    auto pack = index_.packs.find(p.pack);
    return pack == index_.packs.end() ? INT64_MIN : pack->second.at_ms;
  };
  std::sort(out.begin(), out.end(), [&](const ChunkPlace& a, const ChunkPlace& b) {
    return at(a) > at(b) || (at(a) == at(b) && a.pack > b.pack);
  });
  return out;
}

std::optional<PackInfo> ChunkTable::pack_info(std::string_view pack) const {
  auto it = index_.packs.find(pack);
  if (it == index_.packs.end()) return std::nullopt;
  return PackInfo{it->second.len, it->second.order};
}

Duration pull_wait(Duration interval, Duration since_activity) {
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
  for (int chars = 0; chars < 8 && end < id.size(); ++chars) end += std::max<size_t>(utf8_sequence(id, end), 1);
  return std::string(id.substr(0, std::min(end, id.size())));
}

}  // namespace kr::engine::sync
