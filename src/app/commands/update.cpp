#include "app/commands/update.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<UpdateStatusResult> update_status(AppState&) {
  return std::unexpected(not_built("update_status"));
}

AppResult<void> update_check(AppState&) {
  return std::unexpected(not_built("update_check"));
}

AppResult<void> update_install(AppState&) {
  return std::unexpected(not_built("update_install"));
}

AppResult<void> set_auto_update(AppState&, bool) {
  return std::unexpected(not_built("set_auto_update"));
}

}  // namespace kr::commands
