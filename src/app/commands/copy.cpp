#include "app/commands/copy.h"

#include "app/commands/app_state.h"

namespace kr::commands {

// The configuration lock is held only for the copy: the job's checks read the
// file system.
AppResult<void> copy_start(AppState& app, std::string folder, std::string prefix, std::string target) {
  config::Config config = app.config.copy();
  return copy::start(app.copy, config, folder, prefix, target);
}

AppResult<std::optional<CopyProgress>> copy_progress(AppState& app) { return copy::progress(*app.copy); }

// The copy thread finds the request at its next step; with no copy running
// it is cleared again when the next copy starts.
AppResult<void> copy_stop(AppState& app) {
  app.copy->stop.store(true);
  return {};
}

// A copy that is still running, stopped or failed is shown all the same.
AppResult<void> copy_reveal(AppState& app) {
  std::optional<CopyProgress> last = copy::progress(*app.copy);
  if (!last) return std::unexpected(AppError("nothing was copied"));
  if (!app.opener) return std::unexpected(AppError("nothing here can open " + last->target));
  return app.opener->open_path(last->target);
}

}  // namespace kr::commands
