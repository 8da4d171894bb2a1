// Adding, pausing and removing folders; creating vaults and finding vaults beside a folder's.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

// Worker pool.
AppResult<bool> vault_exists(AppState& app, StorageInput storage);
AppResult<std::string> create_vault(AppState& app, StorageInput storage, std::string passphrase);
AppResult<void> add_folder(AppState& app, std::string folder, StorageInput storage, std::string passphrase,
                           std::optional<std::string> recovery_key, std::string device_name);
AppResult<void> add_folder_beside(AppState& app, std::string from, std::optional<std::string> location,
                                  std::string name, std::string folder, std::string passphrase,
                                  std::string device_name);
AppResult<VaultCheck> vault_beside(AppState& app, std::string from, std::string name);
AppResult<std::vector<VaultBeside>> vaults_beside(AppState& app, std::string from);
AppResult<void> remove_folder(AppState& app, std::string folder);

// At once.
AppResult<void> set_paused(AppState& app, std::string folder, bool paused);

}  // namespace kr::commands
