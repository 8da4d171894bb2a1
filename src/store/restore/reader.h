// Reading chunks back for a known set of versions.
//
//   Reader reader = Reader::with_plan(vault, scan, versions, std::move(cache));
//   Bytes plain = KR_TRY(read_chunk(reader, id));
//   cache = std::move(reader).into_parts();     // whole packs serve the next batch
//
// The plan sums, per pack, the sealed lengths of the planned versions'
// chunks. A pack whose planned chunks make up at least half of it is
// downloaded whole and kept in the cache (the last 4 packs); any other chunk
// costs one range request of exactly its sealed length. The plan is fixed
// when the reader is built: a pack that left the cache is fetched whole again.
// A reader and its cache belong to one thread at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/backend/error.h"
#include "store/restore/chunk_index.h"

namespace kr::store {
struct Vault;
}

namespace kr::store::restore {

inline constexpr size_t kPackCacheSize = 4;

// Whole pack objects, oldest first, names unique.
class PackCache {
 public:
  void clear() { packs_.clear(); }
  size_t size() const { return packs_.size(); }
  const Bytes* find(std::string_view pack) const;
  // Drops the oldest pack when full.
  void insert(std::string pack, Bytes object);

 private:
  std::deque<std::pair<std::string, Bytes>> packs_;
};

class Reader {
 public:
  // A reader for one batch with a new empty cache.
  Reader(const Vault& vault, const ChunkLocator& locator, const std::vector<const FileVersion*>& versions);
  static Reader with_plan(const Vault& vault, const ChunkLocator& locator,
                          const std::vector<const FileVersion*>& versions, PackCache cache);

  // Ends the reader; its cache goes back to the holder.
  PackCache into_parts() && { return std::move(cache_); }

  // Bytes downloaded so far: whole packs and ranges.
  uint64_t fetched() const { return fetched_; }

 private:
  friend Result<Bytes> read_chunk(Reader& reader, const ChunkId& id);
  Reader(const Vault& vault, const ChunkLocator& locator, PackCache cache)
      : cache_(std::move(cache)), vault_(&vault), locator_(&locator) {}

  PackCache cache_;
  const Vault* vault_;
  const ChunkLocator* locator_;
  std::unordered_map<std::string, uint64_t, PathHash, std::equal_to<>> wanted_;
  uint64_t fetched_ = 0;
};

// The plain bytes of one chunk, opened and checked against its id.
Result<Bytes> read_chunk(Reader& reader, const ChunkId& id);

// Where a version's first chunk lies, (pack order, offset), for ordering
// fetches; none without a located first chunk. Compared with the position:
// none first, then by order and offset, then by position.
struct FetchKey {
  std::optional<std::pair<uint64_t, uint64_t>> at;
  size_t position = 0;
  auto operator<=>(const FetchKey&) const = default;
};

FetchKey fetch_key(const ChunkLocator& locator, const FileVersion& version, size_t position);

// Versions without a located first chunk first, as given; then pack by pack
// in pack order, by offset within a pack.
void sort_for_fetch(std::vector<const FileVersion*>& versions, const ChunkLocator& locator);

}  // namespace kr::store::restore
