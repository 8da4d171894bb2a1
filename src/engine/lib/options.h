// What the folder runner hands an engine when it opens a folder, with the
// values it passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/settle/clock.h"
#include "engine/settle/settle.h"
#include "platform/lease.h"
#include "store/repo/vault.h"

namespace kr::engine {

// The clean-up settings that the maintenance thread passes to the vault.
struct GcOptions {
  std::optional<std::chrono::seconds> keep_override;  // none: the vault's keep_days
  double repack_ratio = 0.3;
  uint64_t min_dead_bytes = 4194304;
  uint64_t max_repack_bytes = 67108864;
  Duration grace = Duration::seconds(86400);         // after a pack was first seen condemned
  Duration min_pack_age = Duration::seconds(3600);   // before a pack is judged
};

// A folder's connection to its vault.
struct VaultLink {
  std::string device_id;
  std::string device_name;
  std::shared_ptr<const store::Vault> vault;
};

struct EngineOptions {
  std::string root;        // the synced folder
  std::string state_path;  // state_db_path(root)
  std::optional<VaultLink> vault;
  Duration commit_delay = Duration::seconds(2);
  Duration finish_timeout = Duration::seconds(30);
  Duration pull_interval = Duration::seconds(10);
  Duration loop_cap = Duration::seconds(10);
  Duration fetch_interval = Duration::seconds(120);
  SettleOptions settle;
  uint64_t compaction_min_segments = 500;
  Duration condemned_interval = Duration::seconds(300);
  Duration cleanup_interval = Duration::seconds(21600);
  Duration compaction_interval = Duration::seconds(600);
  GcOptions gc;

  // Seams for tests: the monotonic clock of every engine timer (also the
  // store writer's commit clock) and the files that gentle reading opens.
  // Null: the steady clock and the operating system's files.
  Clock* clock = nullptr;
  platform::LeaseFs* files = nullptr;
};

}  // namespace kr::engine
