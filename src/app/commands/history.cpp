#include "app/commands/history.h"

#include "app/commands/app_state.h"

namespace kr::commands {

AppResult<HistoryList> history_list(AppState&, std::string) {
  return std::unexpected(not_built("history_list"));
}

AppResult<std::vector<VersionEntry>> file_versions(AppState&, std::string, std::string) {
  return std::unexpected(not_built("file_versions"));
}

AppResult<std::string> restore_version(AppState&, std::string, std::string, std::string, bool) {
  return std::unexpected(not_built("restore_version"));
}

AppResult<RetentionInfo> vault_settings(AppState&, std::string) {
  return std::unexpected(not_built("vault_settings"));
}

AppResult<void> set_vault_settings(AppState&, std::string, uint32_t) {
  return std::unexpected(not_built("set_vault_settings"));
}

}  // namespace kr::commands
