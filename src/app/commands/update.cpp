#include "app/commands/update.h"

#include "app/commands/app_state.h"

namespace kr::commands {

// The service's own lock is released before the configuration lock is taken.
AppResult<UpdateStatusResult> update_status(AppState& app) {
  UpdateStatusResult result;
  if (app.update) result.status = app.update->status();
  result.auto_update = app.config.lock()->auto_update.value_or(true);
  return result;
}

// Without the service nobody would read the request: nothing to do.
AppResult<void> update_check(AppState& app) {
  if (app.update) app.update->check_now();
  return {};
}

AppResult<void> update_install(AppState& app) {
  if (!app.update) return std::unexpected(AppError("no update is ready"));
  return app.update->install();
}

// The update thread reads the switch from the configuration whenever it
// decides whether to install by itself.
AppResult<void> set_auto_update(AppState& app, bool on) {
  auto config = app.config.lock();
  return change_config(config, [&](config::Config& c) { c.auto_update = on; });
}

}  // namespace kr::commands
