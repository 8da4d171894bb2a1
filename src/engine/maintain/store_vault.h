// The maintenance thread's calls on the folder's open Vault. StoreVault
// forwards the keep period, this device's record and the device list;
// CleanupVault adds the store's journal compaction and garbage collection,
// turning their results into the thread's.
#pragma once

#include <memory>

#include "engine/maintain/maintenance_vault.h"
#include "store/gc/gc.h"
#include "store/repo/vault.h"

namespace kr::engine::maintain {

class StoreVault : public MaintenanceVault {
 public:
  explicit StoreVault(std::shared_ptr<const store::Vault> vault) : vault_(std::move(vault)) {}

  store::Result<std::chrono::seconds> keep_period(std::optional<std::chrono::seconds> keep_override) override;
  store::Result<void> register_device(std::string_view device_id, std::string_view name) override;
  store::Result<std::vector<DeviceRecord>> devices() override;

 protected:
  std::shared_ptr<const store::Vault> vault_;
};

class CleanupVault final : public StoreVault {
 public:
  using StoreVault::StoreVault;

  store::Result<std::optional<CompactStats>> compact_journal(std::string_view device_id, uint64_t min_segments,
                                                             std::optional<std::chrono::seconds> keep_override,
                                                             int64_t now_ms, const store::AgeJudgement& age) override;
  store::Result<GcStats> gc(std::string_view device_id, const GcOptions& options,
                            std::unordered_map<std::string, int64_t>& seen, int64_t now_ms) override;
};

}  // namespace kr::engine::maintain
