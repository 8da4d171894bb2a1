// What a writer and its upload thread share, behind one mutex: the chunks
// known to be stored or on their way, and the packs garbage collection has
// condemned. A chunk whose pack is condemned, or any stored chunk while the
// known map is distrusted (reseed needed), is not known and is uploaded
// again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/boot_clock.h"
#include "store/crypto/chunk_id.h"
#include "store/writer/known_chunks.h"

namespace kr::store {

// One allocation per pack, shared by all of its chunks.
using PackName = std::shared_ptr<const std::string>;

struct WriterShared {
  // On the clock that counts time asleep: a writer that slept for days must
  // not take its condemned list for minutes old.
  using Instant = platform::BootClock::time_point;

  // No pack name: in flight (sealed, not yet stored) or seeded.
  std::unordered_map<ChunkId, PackName, ChunkIdHash> known;
  std::unordered_set<std::string> condemned;
  std::optional<std::chrono::milliseconds> refresh_limit;
  std::optional<Instant> last_refresh;
  bool reseed_needed = false;
  // When the upload thread last read config.json and found this build's
  // format there.
  std::optional<Instant> format_seen;

  // The caller holds the lock.
  bool is_known(const ChunkId& id) const;
  void update_condemned(const std::vector<std::string>& packs, Instant taken);
  void set_refresh_limit(std::chrono::milliseconds limit);
  void reseed_known(const std::unordered_map<ChunkId, std::string, ChunkIdHash>& index,
                    const std::vector<std::string>& condemned_packs, Instant taken);
  // The same from a table that names each pack once.
  void reseed_from_index(const KnownChunks& index, const std::vector<std::string>& condemned_packs, Instant taken);
  // Records the ids as stored in that pack, replacing what was known of them.
  void note_pack_chunks(const std::string& pack, const std::vector<ChunkId>& ids);
  // Whether the upload thread should list the condemned packs before it
  // trusts the map: at most every min(limit / 4, 20 s), never without a limit.
  bool refresh_due(Instant now) const;
};

// The mutex and the state it guards.
struct LockedShared {
  std::mutex mu;
  WriterShared state;
};

}  // namespace kr::store
