/*
 * Keeps opened vaults by folder behind one mutex and hands them out as shared pointers.
 */
#include "app/commands/vault_cache.h"

#include "app/home/config.h"

namespace kr::commands {

std::shared_ptr<const CachedVault> VaultCache::fresh(const std::string& folder,
                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(folder);
  // An entry opened exactly 60 s ago is already stale. It stays in the map until put replaces it
  // or drop removes it.
  if (it == entries_.end() || now - it->second->opened_at >= kFreshFor) return nullptr;
  return it->second;
}

void VaultCache::put(const std::string& folder, std::shared_ptr<const CachedVault> entry) {
  std::lock_guard lock(mu_);
  entries_[folder] = std::move(entry);
}

void VaultCache::drop(std::string_view folder) {
  std::lock_guard lock(mu_);
  // Compares every key by path, as the caller's spelling may differ from the stored one.
  std::erase_if(entries_, [&](const auto& e) { return config::same_path(e.first, folder); });
}

}  // namespace kr::commands
