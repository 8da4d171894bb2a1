// Opening a path with its default program and revealing it in the file manager.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<void> open_path(AppState& app, std::string path);
AppResult<void> reveal_path(AppState& app, std::string path);

}  // namespace kr::commands
