// The program's information, its logs and site pages, the window's visibility and this computer's name.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<AppInfo> app_info(AppState& app);
AppResult<void> open_logs(AppState& app);
AppResult<void> open_site(AppState& app, std::string page);
AppResult<bool> window_shown(AppState& app);
AppResult<std::string> computer_name(AppState& app);

}  // namespace kr::commands
