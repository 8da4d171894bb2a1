#include "app/commands/handoff.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<SetupCode> setup_create(AppState&) {
  return std::unexpected(not_built("setup_create"));
}

AppResult<OpenedSetup> setup_open(AppState&, std::string, std::string) {
  return std::unexpected(not_built("setup_open"));
}

AppResult<std::vector<std::string>> setup_join(AppState&, std::vector<Chosen>, std::string) {
  return std::unexpected(not_built("setup_join"));
}

AppResult<void> save_setup_text(AppState&, std::string, std::string) {
  return std::unexpected(not_built("save_setup_text"));
}

AppResult<std::string> read_setup_file(AppState&, std::string) {
  return std::unexpected(not_built("read_setup_file"));
}

}  // namespace kr::commands
