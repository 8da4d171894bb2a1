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
//
// The chunks of one version can also be read ahead (ChunkRun): while the
// caller hashes and writes one chunk, the next few are fetched and opened on
// the reader's workers (one per usable core, at most 8, started with the
// first run that can use them), and they are handed out in order:
//
//   ChunkRun run(reader, version.chunks);
//   for (size_t i = 0; i < version.chunks.size(); ++i) {
//     crypto::PlainChunk plain = KR_TRY(run.next());
//     ... plain.bytes() ...
//   }
//
// One run may also serve many versions one after another (their chunks in one
// list), so that reading ahead goes on across the end of a file; skip_to
// passes over the rest of a version that is given up, without fetching it.
//
// A whole pack that several of them need is downloaded once: each chunk
// takes its pack (from the cache, the download under way, or a new one) when
// it is queued, so the cache turning over meanwhile costs no second download.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/backend/error.h"
#include "store/crypto/seal.h"
#include "store/restore/chunk_index.h"

namespace kr::store {
struct Vault;
}

namespace kr::store::restore {

inline constexpr size_t kPackCacheSize = 4;
// The most threads a reader starts to read ahead.
inline constexpr size_t kMaxReadWorkers = 8;

// Whole pack objects, oldest first, names unique. An object is shared, so
// that one in use outlives its eviction.
class PackCache {
 public:
  void clear() { packs_.clear(); }
  size_t size() const { return packs_.size(); }
  std::shared_ptr<const Bytes> find(std::string_view pack) const;
  // Drops the oldest pack when full.
  void insert(std::string pack, std::shared_ptr<const Bytes> object);

 private:
  std::deque<std::pair<std::string, std::shared_ptr<const Bytes>>> packs_;
};

class ChunkRun;

class Reader {
 public:
  // A reader for one batch with a new empty cache.
  Reader(const Vault& vault, const ChunkLocator& locator, const std::vector<const FileVersion*>& versions);
  static Reader with_plan(const Vault& vault, const ChunkLocator& locator,
                          const std::vector<const FileVersion*>& versions, PackCache cache);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  // Waits for its workers.
  ~Reader();

  // Ends the reader; its cache goes back to the holder.
  PackCache into_parts() &&;

  // Bytes downloaded so far: whole packs and ranges.
  uint64_t fetched() const;
  // The vault it reads from (its keys name chunks).
  const Vault& vault() const { return *vault_; }
  // Chunks of the planned versions that are taken from elsewhere (a local
  // file) leave the plan, so that a pack is not downloaded whole for the few
  // chunks of it still to be fetched.
  void unplan(std::span<const ChunkId> ids);

  // How many workers read ahead; 1 reads on the caller's thread. Until the
  // first run starts them (the default: one per usable core, at most 8).
  void set_workers(size_t workers);

  // Where a chunk is and how it is fetched, decided on the caller's thread
  // (the locator need not be shared).
  struct Plan {
    ChunkId id;
    std::string pack;
    std::string key;
    uint64_t offset = 0;
    uint32_t len = 0;
    bool whole = false;  // download the whole pack (the plan wants half of it)
  };
  struct Shared;

 private:
  friend Result<Bytes> read_chunk(Reader& reader, const ChunkId& id);
  friend class ChunkRun;
  Reader(const Vault& vault, const ChunkLocator& locator, PackCache cache);
  Result<Plan> plan(const ChunkId& id) const;
  // `first`, or the chunk read from another pack that holds it when its
  // located pack is gone.
  Result<crypto::PlainChunk> from_elsewhere(const ChunkId& id, Result<crypto::PlainChunk> first) const;

  std::unique_ptr<Shared> shared_;
  const Vault* vault_;
  const ChunkLocator* locator_;
  std::unordered_map<std::string, uint64_t, PathHash, std::equal_to<>> wanted_;
};

// The plain bytes of one chunk, opened and checked against its id.
Result<Bytes> read_chunk(Reader& reader, const ChunkId& id);

// The chunks of a list, read ahead on the reader's workers and handed out in
// order. At most twice as many chunks as workers (and at least three) are fetched
// or held at once, and the next whole pack past them is downloaded meanwhile, so
// that the run does not wait for it when it gets there. Dropping a run waits for
// the chunks still being worked on.
class ChunkRun {
 public:
  ChunkRun(Reader& reader, const std::vector<ChunkId>& ids);
  ~ChunkRun();
  ChunkRun(const ChunkRun&) = delete;
  ChunkRun& operator=(const ChunkRun&) = delete;

  // The next chunk's plain bytes, or the error of reading it; at most once
  // per id.
  Result<crypto::PlainChunk> next();
  // How many chunks were handed out or passed over.
  size_t position() const { return queued_ - ahead_.size(); }
  // Asks for no more reads: chunks read by range that no worker has started
  // are dropped, and so are the reader's whole packs not being downloaded
  // yet (a chunk of one is Stopped); next() serves only the chunks read or
  // on their way (started says which). For a stop: other runs of the reader
  // lose those packs too.
  void hold();
  // Whether the next chunk has been read or is being read.
  bool started() const;
  // Passes over the chunks before `pos`; those not started are never read.
  void skip_to(size_t pos);

  struct Slot;

 private:
  void fill();
  // Starts the download of the next whole pack that is neither cached nor
  // coming, once the queue has reached the one before.
  void scout();

  Reader& reader_;
  const std::vector<ChunkId>& ids_;
  size_t queued_ = 0;  // ids handed to the workers (or read) so far
  size_t depth_ = 1;
  bool held_ = false;
  std::deque<std::shared_ptr<Slot>> ahead_;
  size_t scouted_ = 0;            // ids scout has looked at
  size_t scout_at_ = 0;           // the first id that uses the scouted pack
  std::shared_ptr<Slot> scout_;   // its plan and download, until the queue gets there
};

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
