#include "app/commands/copy.h"

#include "app/commands/app_state.h"
#include "app/commands/copy_job.h"

namespace kr::commands {

// The configuration lock is held only for the copy: the job's checks read the
// file system.
AppResult<void> copy_start(AppState& app, std::string folder, std::string prefix, std::string target) {
  config::Config config = app.config.copy();
  return copy::start(app, config, folder, prefix, target);
}

AppResult<std::optional<CopyProgress>> copy_progress(AppState&) {
  return std::unexpected(not_built("copy_progress"));
}

// The copy thread finds the request at its next step; with no copy running
// it is cleared again when the next copy starts.
AppResult<void> copy_stop(AppState& app) {
  app.copy_stop.store(true);
  return {};
}

// A copy that is still running, stopped or failed is shown all the same.
AppResult<void> copy_reveal(AppState& app) {
  std::optional<CopyProgress> last = copy::progress(app);
  if (!last) return std::unexpected(AppError("nothing was copied"));
  if (!app.opener) return std::unexpected(AppError("nothing here can open " + last->target));
  return app.opener->open_path(last->target);
}

}  // namespace kr::commands
