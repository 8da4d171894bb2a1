// Copying a folder out of its vault.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<void> copy_start(AppState& app, std::string folder, std::string prefix, std::string target);
AppResult<std::optional<CopyProgress>> copy_progress(AppState& app);
AppResult<void> copy_stop(AppState& app);
AppResult<void> copy_reveal(AppState& app);

}  // namespace kr::commands
