#include "app/commands/autostart.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<AutostartState> autostart(AppState&) {
  return std::unexpected(not_built("autostart"));
}

AppResult<void> set_autostart(AppState&, bool) {
  return std::unexpected(not_built("set_autostart"));
}

}  // namespace kr::commands
