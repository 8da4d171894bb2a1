#include "engine/maintain/store_vault.h"

namespace kr::engine::maintain {

store::Result<std::chrono::seconds> StoreVault::keep_period(std::optional<std::chrono::seconds> keep_override) {
  return vault_->keep_period(keep_override);
}

store::Result<void> StoreVault::register_device(std::string_view device_id, std::string_view name) {
  return vault_->register_device(device_id, name);
}

store::Result<std::vector<DeviceRecord>> StoreVault::devices() {
  auto listed = vault_->devices();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<DeviceRecord> out;
  out.reserve(listed->size());
  for (auto& [id, info] : *listed) out.push_back({std::move(id), std::move(info.name), info.registered_ms, info.seen_ms});
  return out;
}

}  // namespace kr::engine::maintain
