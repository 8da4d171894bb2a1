// A folder's rule file, the built-in rules, why a path does or does not sync, and the not-synced report.
#pragma once

#include <string_view>

#include "app/commands/body.h"
#include "scan/reasons.h"

namespace kr::commands {

AppResult<std::string> rules(AppState& app, std::string folder);
AppResult<BuiltinRules> builtin_rules(AppState& app);
AppResult<void> save_rules(AppState& app, std::string folder, std::string text);
AppResult<PathExplanation> explain_path(AppState& app, std::string folder, std::string path);
// Worker pool. What a fresh walk of the folder would sync and skip right
// now, for any folder, the home folder and the file system's root too; a
// scan that a newer one of the same folder and measure flag replaced stops
// early and answers that. The walk holds its counters and its cut lists,
// never an entry per file.
AppResult<NotSyncedReport> scan_folder(AppState& app, std::string folder, bool measure);

// The report's row label of an exclusion reason ("node_modules", "Python caches").
std::string skip_label(const scan::ExclusionReason& reason);
// "(files at the top)" for an entry directly in the folder, else the name of
// the top-level folder that holds it.
std::string top_label(std::string_view folder, std::string_view path);
// The entry's path relative to the folder, "/" between the names.
std::string slash_path(std::string_view folder, std::string_view path);

}  // namespace kr::commands
