#include "app/commands/conflicts.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<std::vector<ConflictCopy>> list_conflicts(AppState&, std::string) {
  return std::unexpected(not_built("list_conflicts"));
}

AppResult<void> resolve_conflict(AppState&, std::string, std::string, bool) {
  return std::unexpected(not_built("resolve_conflict"));
}

}  // namespace kr::commands
