// The maintenance thread's calls on the folder's open Vault, for those the
// vault offers itself: the keep period, this device's record and the device
// list. Journal compaction and garbage collection belong to the store's
// clean-up; a subclass supplies them.
#pragma once

#include <memory>

#include "engine/maintain/maintenance_vault.h"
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

}  // namespace kr::engine::maintain
