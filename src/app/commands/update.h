// The self-update state, checking now, installing, and the automatic-update switch.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<UpdateStatusResult> update_status(AppState& app);
AppResult<void> update_check(AppState& app);
AppResult<void> update_install(AppState& app);
AppResult<void> set_auto_update(AppState& app, bool on);

}  // namespace kr::commands
