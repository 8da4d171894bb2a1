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
// ranks them for fetching.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/settle/clock.h"
#include "store/pack/pack.h"
#include "store/restore/chunk_index.h"

namespace kr::engine::sync {

class ChunkTable final : public store::restore::ChunkLocator {
 public:
  // The ids of the segment that now point into its pack.
  std::vector<store::ChunkId> add_segment(const store::pack::IndexSegment& segment);
  void clear() { index_ = {}; }

  // Every located chunk with the name of its pack, for the writer's known set.
  std::unordered_map<store::ChunkId, std::string, store::ChunkIdHash> pack_of_chunks() const;
  size_t chunk_count() const { return index_.chunks.size(); }
  size_t pack_count() const { return index_.packs.size(); }

  std::optional<store::restore::ChunkPlace> locate(const store::ChunkId& id) const override;
  std::optional<store::restore::PackInfo> pack_info(std::string_view pack) const override;
  std::vector<store::restore::ChunkPlace> elsewhere(const store::ChunkId& id) const override;

 private:
  store::restore::ChunkIndex index_;
};

// How long the pull waits after the last one: the interval while the folder
// was active in the last 120 s, three times it until 30 minutes of quiet,
// then six times it.
Duration pull_wait(Duration interval, Duration since_activity);

// The device names as stored in meta "device_names": one compact JSON object.
std::string device_names_json(const std::unordered_map<std::string, std::string>& names);

// A device's display name, else the first 8 characters of its id.
std::string device_name(const std::unordered_map<std::string, std::string>& names, std::string_view id);

}  // namespace kr::engine::sync
