// A folder's rule file, the built-in rules, why a path does or does not sync, and the not-synced report.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

AppResult<std::string> rules(AppState& app, std::string folder);
AppResult<BuiltinRules> builtin_rules(AppState& app);
AppResult<void> save_rules(AppState& app, std::string folder, std::string text);
AppResult<PathExplanation> explain_path(AppState& app, std::string folder, std::string path);
// Worker pool.
AppResult<NotSyncedReport> scan_folder(AppState& app, std::string folder, bool measure);

}  // namespace kr::commands
