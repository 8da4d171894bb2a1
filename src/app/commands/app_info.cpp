#include "app/commands/app_info.h"

#include "account/device.h"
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

// The name the page offers as this computer's device name.
AppResult<std::string> computer_name(AppState&) { return account::default_device_name(); }

}  // namespace kr::commands
