#include "app/commands/recovery.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<std::string> recovery_key(AppState&, std::string) {
  return std::unexpected(not_built("recovery_key"));
}

AppResult<void> save_recovery_key(AppState&, std::string, std::string) {
  return std::unexpected(not_built("save_recovery_key"));
}

AppResult<void> change_passphrase(AppState&, std::string, std::string) {
  return std::unexpected(not_built("change_passphrase"));
}

AppResult<void> rename_device(AppState&, std::string, std::string) {
  return std::unexpected(not_built("rename_device"));
}

}  // namespace kr::commands
