// The diagnostics report: one plain text that the user saves and sends along
// with a problem. It only reads: the version and home, every configured
// folder's state, counters, status values and recent activity, the tail of
// both log files and the newest crash reports.
//
//   std::string text = diag::write_diagnostics(config.folders, app.runners, version);
//
// The report leaves this computer, so it never holds a key or a secret: vault
// locations lose their credentials before they are shown, and the whole text
// loses what the log writer removes (credentials of "scheme://user:pass@"
// texts, setup texts, recovery keys), whatever file or value it came from.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands/body.h"
#include "app/home/config.h"
#include "app/runner/runner.h"

namespace kr::diag {

inline constexpr int64_t kReportActivity = 300;
inline constexpr size_t kReportLogLines = 2000;
inline constexpr size_t kReportCrashes = 3;

// Never fails: a read that fails leaves its part out.
std::string write_diagnostics(const std::vector<config::FolderConfig>& folders, runner::RunnerMap& runners,
                              std::string_view version);

// The keys of a folder's status values but "repos", sorted by their bytes.
std::vector<std::string> status_keys(const std::unordered_map<std::string, std::string>& status);

// The display text of a vault location with the credentials it may carry
// removed: the user and password of the location or of its endpoint.
std::string report_vault_text(std::string_view location);

}  // namespace kr::diag

namespace kr::commands {

// The report written to path through a temporary sibling and a rename, never
// through a link at path.
AppResult<void> save_diagnostics(AppState& app, std::string path);

}  // namespace kr::commands
