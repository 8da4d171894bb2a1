// A fresh vault on a folder whose storage runs every call past a hook that
// the test may set at any time, to watch the calls or fail them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"
#include "support/hooked_storage.h"
#include "support/temp_dir.h"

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

// A test with such a vault in a temporary folder.
struct HookedVaultTest : ::testing::Test {
  TempDir dir;
  HookedStorage::Hook hook;
  HookedStorage* hooked = nullptr;
  std::optional<store::Vault> vault;

  void SetUp() override {
    auto v = fresh_hooked_vault(dir.str(), hook);
    ASSERT_TRUE(v) << v.error().display();
    hooked = v->hooked;
    vault.emplace(std::move(v->vault));
  }
};

}  // namespace kr::test
