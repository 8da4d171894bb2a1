// Folder status, the overall state, the activity feed and repository records:
// what the page, the tray and the updater show of each folder, worked out
// from the configuration and the runner map, which keeps what each folder's
// runner last read of its state database.
//
//   Overview o = overall_state(config.folders, app.runners, true);   // the page's poll
//   FolderStatus s = folder_status(path, paused, running, last_error, false);
//
// Everything here only reads, and never fails: a value that cannot be read
// counts as absent (0 for a count). A state database read here (a folder no
// runner read yet, the activity feed) is opened read-only, so a poll never
// creates, migrates or writes one, and closed before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands/body.h"
#include "app/home/config.h"
#include "app/runner/runner.h"
#include "engine/state/state_db.h"

namespace kr::commands {

// The command bodies.
AppResult<Overview> overview(AppState& app);
AppResult<std::vector<ActivityEntry>> activity(AppState& app, uint64_t limit);
AppResult<std::vector<engine::RepoStatus>> repos(AppState& app, std::string folder);

// The activity feed answers at most this many entries.
inline constexpr uint64_t kActivityLimit = 500;
// A heartbeat this old no longer shows the engine's own state.
inline constexpr int64_t kStaleHeartbeatMs = 45'000;
inline constexpr std::string_view kEngineStopped = "the sync engine stopped";
inline constexpr std::string_view kNoVault =
    "this folder is not tied to a vault, so nothing of it is kept: choose Stop syncing, then add it again";

using StatusMap = std::unordered_map<std::string, std::string>;

// Opens the folder's database for the facts (for a folder no runner reads).
FolderStatus folder_status(std::string_view path, bool paused, bool running, std::optional<std::string> last_error,
                           bool detailed);
// From what the folder's runner read last; none: not read yet ("starting",
// or "paused").
FolderStatus folder_status_of(std::string_view path, bool paused, bool running, std::optional<std::string> last_error,
                              bool detailed, const runner::FolderFacts* facts);
std::vector<std::string> paths_of(const std::vector<config::FolderConfig>& folders);
// The path of an earlier entry of the list that names the same folder on
// disk as `path` does (an older app.json may hold two names of one folder):
// that entry syncs the folder, and this one never starts.
std::optional<std::string> already_syncs_as(const std::vector<config::FolderConfig>& folders, std::string_view path);
// The status of one entry of the list, from the facts its runner keeps and
// the runner's state, never waiting for an engine; an entry that
// already_syncs_as names (worked out once per folder list) is an error that
// says which entry syncs its folder.
FolderStatus configured_status(const std::vector<config::FolderConfig>& folders, const config::FolderConfig& folder,
                               runner::RunnerMap& runners, bool detailed);
Overview overall_state(const std::vector<config::FolderConfig>& folders, runner::RunnerMap& runners, bool detailed);
std::vector<ActivityEntry> activity_entries(const std::vector<config::FolderConfig>& folders, uint64_t limit);

// "bucket/prefix on host" for an S3 location ("on AWS S3" without an
// endpoint); any other location is its own label.
std::string vault_label(std::string_view location);

// An optional "+" and decimal digits that fit 64 bits; anything else is 0.
uint64_t status_number(const StatusMap& status, std::string_view key);
// The same rule, with none for a value that is absent or not such a number.
std::optional<uint64_t> status_size(const StatusMap& status, std::string_view key);

// What decides the state word.
struct StateInputs {
  bool paused = false;
  bool running = false;   // the runner's thread is alive
  bool has_error = false; // the runner holds a last error
  int64_t heartbeat_ms = 0;
  int64_t now_ms = 0;
  uint64_t work = 0;      // pending + incoming + uploading files + upload queue
};
// "paused", "starting", "error", "synced" or "syncing".
std::string_view state_word(const StateInputs& in);
// The overall word: the highest rank wins ("error" over "syncing" and
// "starting" over "paused" over "synced"), a later folder on a tie.
std::string overall_word(const std::vector<FolderStatus>& folders);

// The repository summary of the status value "repos", read strictly: a text
// that breaks any rule gives no records at all.
std::vector<engine::RepoStatus> parse_repos(std::string_view text);
std::vector<engine::RepoStatus> read_repos(state::StateDb& db);
// The summary of one folder; none while its state database does not exist.
std::vector<engine::RepoStatus> folder_repos(std::string_view folder);

}  // namespace kr::commands
