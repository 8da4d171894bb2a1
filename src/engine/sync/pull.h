// What the pull keeps between passes: the engine's chunk index, filled one
// index segment at a time from every device, and the pull's schedule.
//
//   ChunkTable table;
//   std::vector<ChunkId> placed = table.add_segment(segment);   // ids now located in its pack
//   Reader reader = Reader::with_plan(vault, table, versions, std::move(cache));
//
// A chunk that two packs hold lies in the pack of the newer index segment
// (the greater pack name breaking a tie), whatever order the segments are
// read in. Packs are numbered in the order they are first met; that number
// ranks them for fetching. A table of a million chunks holds about 50 bytes
// a chunk: it is every start's and every reseed's, so no text per chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/settle/clock.h"
#include "store/pack/pack.h"
#include "store/restore/chunk_index.h"
#include "store/writer/known_chunks.h"

namespace kr::engine::sync {

class ChunkTable final : public store::restore::ChunkLocator {
 public:
  // The ids of the segment that now point into its pack.
  std::vector<store::ChunkId> add_segment(const store::pack::IndexSegment& segment);
  void clear();

  // Every located chunk with its pack, for the writer's known set.
  store::KnownChunks known_chunks() const;
  size_t chunk_count() const { return sorted_.size() + recent_.size(); }
  size_t pack_count() const { return packs_.size(); }

  std::optional<store::restore::ChunkPlace> locate(const store::ChunkId& id) const override;
  std::optional<store::restore::PackInfo> pack_info(std::string_view pack) const override;
  std::vector<store::restore::ChunkPlace> elsewhere(const store::ChunkId& id) const override;

 private:
  struct Pack {
    std::string name;
    uint64_t len = 0;
    int64_t at_ms = 0;  // of the segment that named it first
  };
  // One chunk's place: the pack by its number here (its order too).
  struct Place {
    uint64_t offset = 0;
    uint32_t len = 0;
    uint32_t pack = 0;
  };
  struct Slot {
    store::ChunkId id;
    Place place;
  };

  Place* find(const store::ChunkId& id);
  const Place* find(const store::ChunkId& id) const;
  // Folds the recent chunks into the sorted array once they are many.
  void fold_recent();

  std::vector<Pack> packs_;
  std::unordered_map<std::string, uint32_t, store::PathHash, std::equal_to<>> pack_numbers_;
  // Chunk ids as fixed-size keys: most in one array sorted by id, those
  // added since the last fold in a small map beside it (an id is in one of
  // the two).
  std::vector<Slot> sorted_;
  std::unordered_map<store::ChunkId, Place, store::ChunkIdHash> recent_;
  // For the few chunks that more than one pack lists, the places that lost.
  std::unordered_map<store::ChunkId, std::vector<Place>, store::ChunkIdHash> elsewhere_;
};

// The entries of an index segment as the state database keeps them: each
// chunk id, offset and sealed length, fixed-size and little-endian.
std::vector<uint8_t> encode_entries(const std::vector<store::pack::Entry>& entries);
// None when the bytes are not a whole number of entries.
std::optional<std::vector<store::pack::Entry>> decode_entries(std::span<const uint8_t> bytes);

// How long the pull waits after the last one: the interval while the folder
// was active in the last 120 s, three times it until 30 minutes of quiet,
// then six times it.
Duration pull_wait(Duration interval, Duration since_activity);

// The device names as stored in meta "device_names": one compact JSON object.
std::string device_names_json(const std::unordered_map<std::string, std::string>& names);

// A device's display name, else the first 8 characters of its id.
std::string device_name(const std::unordered_map<std::string, std::string>& names, std::string_view id);

}  // namespace kr::engine::sync
