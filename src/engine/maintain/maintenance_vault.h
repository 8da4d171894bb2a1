// What the maintenance thread asks of the folder's vault: journal
// compaction, the keep period, this device's record, the device list and
// garbage collection. The engine hands the thread one shared object that
// forwards these calls to its open Vault; tests hand it a fake that counts,
// fails or blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/maintain/message.h"
#include "engine/settle/clock.h"
#include "store/backend/error.h"
#include "store/gc/gc.h"

namespace kr::engine::maintain {

// How garbage collection judges packs: the store's own settings, passed
// through unchanged.
using GcOptions = store::gc::GcOptions;

struct GcStats {
  std::vector<RepackJob> repack;
  uint64_t bytes_in_use = 0;
  uint64_t bytes_stored = 0;
  uint64_t packs_condemned = 0;
  uint64_t packs_needed_again = 0;
  uint64_t packs_deleted = 0;
  uint64_t bytes_deleted = 0;
  bool held_elsewhere = false;  // another device collects now: nothing was looked at
};

struct CompactStats {
  uint64_t entries = 0;
  uint64_t objects_replaced = 0;
};

struct DeviceRecord {
  std::string id;
  std::string name;
  int64_t registered_ms = 0;
  int64_t seen_ms = 0;
};

class MaintenanceVault {
 public:
  virtual ~MaintenanceVault() = default;

  // Absent: fewer than max(min_segments, 1) segments follow the newest
  // checkpoint, nothing was folded. `age`: what a replaced record's age is
  // judged by besides now_ms.
  virtual store::Result<std::optional<CompactStats>> compact_journal(std::string_view device_id, uint64_t min_segments,
                                                                     std::optional<std::chrono::seconds> keep_override,
                                                                     int64_t now_ms,
                                                                     const store::AgeJudgement& age) = 0;
  virtual store::Result<std::chrono::seconds> keep_period(std::optional<std::chrono::seconds> keep_override) = 0;
  virtual store::Result<void> register_device(std::string_view device_id, std::string_view name) = 0;
  // In the store's listing order.
  virtual store::Result<std::vector<DeviceRecord>> devices() = 0;
  // seen maps pack names to when they were first seen unreferenced; gc keeps
  // it up to date, also when it fails part way.
  virtual store::Result<GcStats> gc(std::string_view device_id, const GcOptions& options,
                                    std::unordered_map<std::string, int64_t>& seen, int64_t now_ms) = 0;
};

}  // namespace kr::engine::maintain
