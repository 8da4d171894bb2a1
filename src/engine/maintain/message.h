// What the maintenance thread sends to its engine over the maintenance
// channel, in order: events to log and pass on, and chunks to repack.
//
// The event payloads carry the same fields as the engine's own event kinds
// of the same names, so the engine turns each into its Event one to one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "store/backend/storage.h"
#include "store/crypto/chunk_id.h"

namespace kr::engine {

// A live chunk of a wasteful pack, as the vault stores it, for the store
// writer to put into a new pack.
struct RepackJob {
  store::ChunkId id;
  store::Bytes sealed;

  bool operator==(const RepackJob&) const = default;
};

namespace maintain {

struct Compacted {
  uint64_t entries = 0;
  uint64_t objects_replaced = 0;
  bool operator==(const Compacted&) const = default;
};
struct Followed {
  std::string repo;
  std::string branch;
  std::string head;
  std::string device_name;
  bool operator==(const Followed&) const = default;
};
struct Cleanup {
  uint64_t packs_deleted = 0;
  uint64_t bytes_deleted = 0;
  uint64_t packs_condemned = 0;
  uint64_t packs_needed_again = 0;
  uint64_t bytes_repacked = 0;
  uint64_t bytes_stored = 0;
  uint64_t bytes_in_use = 0;
  bool operator==(const Cleanup&) const = default;
};
// An error event: the path is always empty here; message is "context: cause".
struct Failure {
  std::string path;
  std::string message;
  bool operator==(const Failure&) const = default;
};

}  // namespace maintain

using MaintenanceEvent = std::variant<maintain::Compacted, maintain::Followed, maintain::Cleanup, maintain::Failure>;

struct MaintenanceMessage {
  std::variant<MaintenanceEvent, std::vector<RepackJob>> value;

  const MaintenanceEvent* event() const { return std::get_if<MaintenanceEvent>(&value); }
  const std::vector<RepackJob>* repack() const { return std::get_if<std::vector<RepackJob>>(&value); }
};

using MaintenanceSender = Sender<MaintenanceMessage>;
using MaintenanceReceiver = Receiver<MaintenanceMessage>;

}  // namespace kr::engine
