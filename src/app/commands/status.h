// Folder status, the overall state, the activity feed and repository records.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<Overview> overview(AppState& app);
AppResult<std::vector<ActivityEntry>> activity(AppState& app, uint64_t limit);
AppResult<std::vector<engine::RepoStatus>> repos(AppState& app, std::string folder);

}  // namespace kr::commands
