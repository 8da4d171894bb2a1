#include "app/commands/rules.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<std::string> rules(AppState&, std::string) {
  return std::unexpected(not_built("rules"));
}

// Written straight from the scanner's own tables when answered.
AppResult<BuiltinRules> builtin_rules(AppState&) { return BuiltinRules{}; }

AppResult<void> save_rules(AppState&, std::string, std::string) {
  return std::unexpected(not_built("save_rules"));
}

AppResult<PathExplanation> explain_path(AppState&, std::string, std::string) {
  return std::unexpected(not_built("explain_path"));
}

AppResult<NotSyncedReport> scan_folder(AppState&, std::string, bool) {
  return std::unexpected(not_built("scan_folder"));
}

}  // namespace kr::commands
