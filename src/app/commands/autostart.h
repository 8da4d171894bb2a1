// Starting at sign-in.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<AutostartState> autostart(AppState& app);
AppResult<void> set_autostart(AppState& app, bool on);

}  // namespace kr::commands
