// Version history, restoring versions and the vault's retention (worker
// pool). Lists come from the folder's state database, read-only; only a
// restore reads content from the vault, through the shared VaultCache.
// None asks whether the folder is configured: a removed folder whose state
// database remains keeps its history.
#pragma once

#include <map>
#include <optional>
#include <string_view>

#include "app/commands/body.h"
#include "engine/state/state_db.h"

namespace kr::commands {

AppResult<HistoryList> history_list(AppState& app, std::string folder);
AppResult<std::vector<VersionEntry>> file_versions(AppState& app, std::string folder, std::string path);
// Writes the version over the file, or beside it as "stem (version from T)ext";
// answers the folder-relative path written. Never writes through a link
// among the folders on the way, nor into the program's own folders, never
// replaces a copy's name that appeared meanwhile, and leaves no temporary
// file behind. Over a file, content that the history would not keep goes to
// the Trash first; when it cannot, nothing is restored.
AppResult<std::string> restore_version(AppState& app, std::string folder, std::string path, std::string id,
                                       bool replace);
AppResult<RetentionInfo> vault_settings(AppState& app, std::string folder);
// The table refuses more than 3650 days before this runs.
AppResult<void> set_vault_settings(AppState& app, std::string folder, uint32_t keep_days);

namespace history {

inline constexpr uint32_t kDefaultKeepDays = 30;
inline constexpr int64_t kListLimit = 2000;

using DeviceNames = std::map<std::string, std::string, std::less<>>;

// The other devices' names the engine stored, with this computer's own.
DeviceNames device_names(state::StateDb& db);
// The mapped name, else the id's first 8 characters.
std::string device_name(const DeviceNames& names, std::string_view id);
// "history_days" as the page's window: digits with an optional "+", at most
// 32 bits; anything else is 30.
uint32_t keep_days_of(const std::optional<std::string>& text);
// The name of a restored copy beside rel: "notes/plan (version from
// 2026-01-05 134501Z).txt"; a leading dot is not an extension's.
std::string beside_name(std::string_view rel, int64_t at_ms);
// The first row whose version id (its version vector's JSON) is exactly id.
const state::VersionRow* find_version(const std::vector<state::VersionRow>& rows, std::string_view id);

}  // namespace history

}  // namespace kr::commands
