#include "app/commands/diagnostics.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<void> save_diagnostics(AppState&, std::string) {
  return std::unexpected(not_built("save_diagnostics"));
}

}  // namespace kr::commands
