#include "app/commands/app_info.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<AppInfo> app_info(AppState&) {
  return std::unexpected(not_built("app_info"));
}

AppResult<void> open_logs(AppState&) {
  return std::unexpected(not_built("open_logs"));
}

AppResult<void> open_site(AppState&, std::string) {
  return std::unexpected(not_built("open_site"));
}

AppResult<bool> window_shown(AppState& app) { return app.window_shown.load(); }

AppResult<std::string> computer_name(AppState&) {
  return std::unexpected(not_built("computer_name"));
}

}  // namespace kr::commands
