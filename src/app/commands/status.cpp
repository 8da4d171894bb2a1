#include "app/commands/status.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<Overview> overview(AppState&) {
  return std::unexpected(not_built("overview"));
}

AppResult<std::vector<ActivityEntry>> activity(AppState&, uint64_t) {
  return std::unexpected(not_built("activity"));
}

AppResult<std::vector<engine::RepoStatus>> repos(AppState&, std::string) {
  return std::unexpected(not_built("repos"));
}

}  // namespace kr::commands
