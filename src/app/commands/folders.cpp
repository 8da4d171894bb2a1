#include "app/commands/folders.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<bool> vault_exists(AppState&, StorageInput) {
  return std::unexpected(not_built("vault_exists"));
}

AppResult<std::string> create_vault(AppState&, StorageInput, std::string) {
  return std::unexpected(not_built("create_vault"));
}

AppResult<void> add_folder(AppState&, std::string, StorageInput, std::string, std::optional<std::string>, std::string) {
  return std::unexpected(not_built("add_folder"));
}

AppResult<void> add_folder_beside(AppState&, std::string, std::optional<std::string>, std::string, std::string, std::string, std::string) {
  return std::unexpected(not_built("add_folder_beside"));
}

AppResult<VaultCheck> vault_beside(AppState&, std::string, std::string) {
  return std::unexpected(not_built("vault_beside"));
}

AppResult<std::vector<VaultBeside>> vaults_beside(AppState&, std::string) {
  return std::unexpected(not_built("vaults_beside"));
}

AppResult<void> remove_folder(AppState&, std::string) {
  return std::unexpected(not_built("remove_folder"));
}

AppResult<void> set_paused(AppState&, std::string, bool) {
  return std::unexpected(not_built("set_paused"));
}

}  // namespace kr::commands
