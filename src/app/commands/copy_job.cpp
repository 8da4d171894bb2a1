/*
 * Refuses every start with the not_built error for "copy_start" and reports no progress, whatever
 * the arguments.
 */
#include "app/commands/copy_job.h"

#include "app/commands/app_state.h"

namespace kr::commands::copy {

AppResult<void> start(AppState&, const config::Config&, std::string_view, std::string_view, std::string_view) {
  return std::unexpected(not_built("copy_start"));
}

std::optional<CopyProgress> progress(AppState&) { return std::nullopt; }

}  // namespace kr::commands::copy
