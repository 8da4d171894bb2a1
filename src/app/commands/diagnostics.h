// The diagnostics report (worker pool).
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<void> save_diagnostics(AppState& app, std::string path);

}  // namespace kr::commands
