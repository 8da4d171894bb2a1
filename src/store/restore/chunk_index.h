// Where every chunk lies: the table built from index segments, and the
// two-question interface through which the reader consults any such table.
//
//   IndexedScan scan = KR_TRY(vault.scan_index());      // journal + index
//   auto loc = scan.locate(id);                         // pack, offset, sealed length
//   auto info = scan.pack_info(loc->pack);              // pack length, order
//
// A chunk listed by several packs lies in the most recently uploaded one (the
// greater pack name breaking a tie). Condemned packs are not known here: a
// chunk in one is still located. The other packs that list a chunk are kept
// too, so that a reader whose pack went (an index segment left by a writer
// killed before it checked its pack) reads the chunk from one of them.
// Built once, then read-only and shareable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/crypto/chunk_id.h"
#include "store/model/records.h"
#include "store/pack/pack.h"
#include "store/repo/scan.h"

namespace kr::store::restore {

struct Location {
  std::string pack;  // the pack's name, not its key
  uint64_t offset = 0;
  uint32_t len = 0;  // of the sealed chunk
  bool operator==(const Location&) const = default;
};

struct IndexedPack {
  uint64_t len = 0;    // the whole pack object
  uint64_t order = 0;  // position of its index segment in the list built from
  int64_t at_ms = 0;   // of that segment
  bool operator==(const IndexedPack&) const = default;
};

struct IndexedScan;

struct ChunkIndex {
  std::unordered_map<std::string, IndexedPack, PathHash, std::equal_to<>> packs;
  std::unordered_map<ChunkId, Location, ChunkIdHash> chunks;
  // For a chunk listed by more than one pack, the places that lost, newest
  // first.
  std::unordered_map<ChunkId, std::vector<Location>, ChunkIdHash> elsewhere;

  // Versions sorted by at_ms (stable), index segments turned into the
  // table, damaged objects kept; the index list comes back unchanged,
  // journal heads are dropped.
  static std::pair<IndexedScan, std::vector<std::pair<std::string, pack::IndexSegment>>> build(Scan scan);
};

// A located chunk, its pack name borrowed from the table.
struct ChunkPlace {
  std::string_view pack;
  uint64_t offset = 0;
  uint32_t len = 0;
};

struct PackInfo {
  uint64_t len = 0;
  uint64_t order = 0;
};

class ChunkLocator {
 public:
  virtual ~ChunkLocator() = default;
  virtual std::optional<ChunkPlace> locate(const ChunkId& id) const = 0;
  virtual std::optional<PackInfo> pack_info(std::string_view pack) const = 0;
  // Other packs that hold the chunk, to read it from when its located pack
  // is gone; none by default.
  virtual std::vector<ChunkPlace> elsewhere(const ChunkId&) const { return {}; }
};

struct IndexedScan final : ChunkLocator {
  std::vector<FileVersion> versions;
  std::vector<Replaced> replaced;
  ChunkIndex chunks;
  // What the scan left out (Scan::damaged).
  std::vector<DamagedObject> damaged;

  std::optional<ChunkPlace> locate(const ChunkId& id) const override;
  std::optional<PackInfo> pack_info(std::string_view pack) const override;
  std::vector<ChunkPlace> elsewhere(const ChunkId& id) const override;
};

}  // namespace kr::store::restore
