// The recovery key, the passphrase and the device name of a folder's vault (worker pool).
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<std::string> recovery_key(AppState& app, std::string folder);
AppResult<void> save_recovery_key(AppState& app, std::string folder, std::string path);
AppResult<void> change_passphrase(AppState& app, std::string folder, std::string passphrase);
AppResult<void> rename_device(AppState& app, std::string folder, std::string name);

}  // namespace kr::commands
