// A fresh vault on a folder whose storage runs every call past a hook that
// the test may set at any time, to watch the calls or fail them.
#pragma once

#include <memory>
#include <string>

#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"
#include "support/hooked_storage.h"

namespace kr::test {

struct HookedVault {
  store::Vault vault;
  HookedStorage* hooked = nullptr;  // owned by the vault; for its call counts
};

// `hook` is read at each call, so it must outlive the vault; an empty hook
// lets every call through.
inline store::Result<HookedVault> fresh_hooked_vault(const std::string& dir, const HookedStorage::Hook& hook) {
  auto storage = std::make_unique<HookedStorage>(
      std::make_unique<store::FolderStorage>(dir),
      [&hook](std::string_view op, std::string_view key) { return hook ? hook(op, key) : std::nullopt; });
  HookedStorage* hooked = storage.get();
  auto v = store::Vault::create_fresh(std::move(storage), "pass", store::crypto::KdfCost{64, 1, 1});
  if (!v) return std::unexpected(std::move(v.error()));
  return HookedVault{std::move(*v), hooked};
}

}  // namespace kr::test
