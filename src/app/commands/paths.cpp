#include "app/commands/paths.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<void> open_path(AppState&, std::string) {
  return std::unexpected(not_built("open_path"));
}

AppResult<void> reveal_path(AppState&, std::string) {
  return std::unexpected(not_built("reveal_path"));
}

}  // namespace kr::commands
