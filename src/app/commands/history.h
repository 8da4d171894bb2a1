// Version history, restoring versions and the vault's retention (worker pool).
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<HistoryList> history_list(AppState& app, std::string folder);
AppResult<std::vector<VersionEntry>> file_versions(AppState& app, std::string folder, std::string path);
AppResult<std::string> restore_version(AppState& app, std::string folder, std::string path, std::string id,
                                       bool replace);
AppResult<RetentionInfo> vault_settings(AppState& app, std::string folder);
// The table refuses more than 3650 days before this runs.
AppResult<void> set_vault_settings(AppState& app, std::string folder, uint32_t keep_days);

}  // namespace kr::commands
