#include "app/commands/copy.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<void> copy_start(AppState&, std::string, std::string, std::string) {
  return std::unexpected(not_built("copy_start"));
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

AppResult<void> copy_reveal(AppState&) {
  return std::unexpected(not_built("copy_reveal"));
}

}  // namespace kr::commands
