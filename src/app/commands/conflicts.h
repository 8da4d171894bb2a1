// Conflict copies: listing them and keeping one side.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<std::vector<ConflictCopy>> list_conflicts(AppState& app, std::string folder);
AppResult<void> resolve_conflict(AppState& app, std::string folder, std::string copy, bool keep_copy);

}  // namespace kr::commands
