// The open vaults that restores share: per configured folder its vault with
// the chunk index, reused for 60 s so that a series of restores reads the
// index once. The lock is held only to look up, store or drop an entry,
// never while a vault opens; an entry that a running restore holds outlives
// its replacement or removal.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"

namespace kr::commands {

struct CachedVault {
  std::shared_ptr<const store::Vault> vault;
  store::restore::IndexedScan index;
  std::chrono::steady_clock::time_point opened_at;
};

class VaultCache {
 public:
  // An entry under 60 whole seconds old is fresh.
  static constexpr std::chrono::seconds kFreshFor{60};

  // The folder's entry while fresh at `now`; none otherwise.
  std::shared_ptr<const CachedVault> fresh(const std::string& folder, std::chrono::steady_clock::time_point now);
  void put(const std::string& folder, std::shared_ptr<const CachedVault> entry);
  // Forgets the folder's vault (and so its master key, once no restore
  // holds it): called when the folder stops syncing.
  void drop(std::string_view folder);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CachedVault>, std::less<>> entries_;
};

}  // namespace kr::commands
