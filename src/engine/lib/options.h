// What the folder runner hands an engine when it opens a folder, with the
// values it passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/lib/staging.h"
#include "engine/maintain/maintenance_vault.h"
#include "engine/settle/clock.h"
#include "engine/settle/settle.h"
#include "platform/lease.h"
#include "store/repo/vault.h"
#include "store/writer/upload.h"

namespace kr::engine {

// The clean-up settings that the maintenance thread passes to the vault.
using GcOptions = store::gc::GcOptions;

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
  // How long each vault call of the runner's thread may take before it is
  // given up and tried again on a later pass.
  store::CallLimits storage_limits;
  // How long each storage call of the upload thread may take (beside what
  // the link was last seen to need).
  store::CallLimits upload_limits;

  // Seams for tests: the monotonic clock of every engine timer (also the
  // store writer's commit clock) and the files that gentle reading opens.
  // Null: the steady clock and the operating system's files. The maintenance
  // thread keeps the steady clock: this one is read on the runner's thread
  // only.
  Clock* clock = nullptr;
  platform::LeaseFs* files = nullptr;
  // The largest file captured in memory; larger ones go through a staging
  // file (tests make it a few bytes).
  uint64_t memory_capture_limit = kMemoryCaptureLimit;
  // The runner's stop flag, which must outlive the engine: a file arriving or
  // handed to the writer looks at it between chunks, so that a stop asked for
  // in the middle of a big transfer ends it within seconds (what arrived is
  // kept for the next start). Null: nothing stops a transfer under way.
  const std::atomic<bool>* stop = nullptr;
};

}  // namespace kr::engine
