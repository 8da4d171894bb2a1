#include "app/commands/autostart.h"

#include "app/commands/app_state.h"
#include "common/error.h"

namespace kr::commands {

AppResult<AutostartState> autostart(AppState& app) {
  if (!app.autostart) return AutostartState{};
  return AutostartState{app.autostart->installed(), app.autostart->is_enabled()};
}

// The system's setting is written before the configuration lock is taken,
// and a failure there leaves "app.json" as it was.
AppResult<void> set_autostart(AppState& app, bool on) {
  if (app.autostart) KR_CHECK(app.autostart->apply(on));
  auto config = app.config.lock();
  return change_config(config, [&](config::Config& c) { c.start_at_login = on; });
}

}  // namespace kr::commands
