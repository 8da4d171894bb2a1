// The keys of the meta and status tables. Every value is text; numbers are
// written in decimal.
#pragma once

#include <array>
#include <string_view>

namespace kr::state {

namespace meta {
inline constexpr std::string_view repo_location = "repo_location";    // the vault's location text
inline constexpr std::string_view device_id = "device_id";            // 16 lower-case hex digits
inline constexpr std::string_view device_name = "device_name";        // this device's display name
inline constexpr std::string_view repo_id = "repo_id";                // the vault's repository id
inline constexpr std::string_view versions_ready = "versions_ready";  // any value: versions seeded
inline constexpr std::string_view device_names = "device_names";      // JSON object: device id -> name
inline constexpr std::string_view gc_last_ms = "gc_last_ms";          // last clean-up cycle
inline constexpr std::string_view history_days = "history_days";      // days replaced versions are kept
// This device's held clock in ms (see store::AgeJudgement), decimal.
inline constexpr std::string_view held_ms = "held_ms";
// The longest history window lately in force and a lower one since:
// "{longest s} {lowered s or -1} {held ms it was first seen}".
inline constexpr std::string_view history_window = "history_window";
// Other devices' last-seen stamps and when this device saw each rise, one
// "{id} {seen ms} {held ms or -}" a line: what its own clock is checked by.
inline constexpr std::string_view clock_witnesses = "clock_witnesses";
// When this device, elected to clean up, first found the vault held by
// another device since it last cleaned up: "{wall ms} {held ms}".
inline constexpr std::string_view cleanup_held_since = "cleanup_held_since";

// The vault whose index segments the index_segments table holds: a program
// that ties the folder to another vault clears the cursors but may not know
// that table.
inline constexpr std::string_view index_repo_id = "index_repo_id";
inline constexpr std::string_view root_identity = "root_identity";    // the root's folder and marker token
inline constexpr std::string_view root_generation = "root_generation";  // the marker's generations taken as current

inline constexpr std::array all = {repo_location, device_id,  device_name,    repo_id,        versions_ready,
                                   device_names,  gc_last_ms, history_days,   held_ms,        history_window,
                                   clock_witnesses, cleanup_held_since, index_repo_id, root_identity, root_generation};
}  // namespace meta

namespace status {
inline constexpr std::string_view root = "root";                  // the synced folder's root path
inline constexpr std::string_view pending = "pending";            // paths waiting to settle
inline constexpr std::string_view upload_queue = "upload_queue";  // versions waiting in the writer
inline constexpr std::string_view inbox = "inbox";                // inbox rows
inline constexpr std::string_view hot = "hot";                    // hot groups, sorted, one per line
inline constexpr std::string_view unwatched = "unwatched";        // what to tell while folders have no watch
inline constexpr std::string_view heartbeat_ms = "heartbeat_ms";  // last status write; "0" once stopped
inline constexpr std::string_view repos = "repos";                // JSON list of repository summaries
inline constexpr std::string_view vault_stored_bytes = "vault_stored_bytes";
inline constexpr std::string_view vault_live_bytes = "vault_live_bytes";
inline constexpr std::string_view vault_checked_ms = "vault_checked_ms";
// Why the clean-up of the vault stopped (a newer build wrote records this one
// does not wholly read); empty while it runs.
inline constexpr std::string_view cleanup_stopped = "cleanup_stopped";
// Since when (wall ms) another device has held the vault's clean-up that
// this one is elected for, once that has lasted long; empty otherwise.
inline constexpr std::string_view cleanup_held = "cleanup_held";
// Kept by the engine's connection as it changes the files table (keep_file_totals).
inline constexpr std::string_view tracked_files = "tracked_files";        // live rows
inline constexpr std::string_view tracked_bytes = "tracked_bytes";        // their total size
inline constexpr std::string_view unuploaded_files = "unuploaded_files";  // live rows not yet uploaded
inline constexpr std::string_view unuploaded_bytes = "unuploaded_bytes";  // their total size

inline constexpr std::array all = {root,           pending,         upload_queue,     inbox,           hot,
                                   unwatched,      heartbeat_ms,   repos,           vault_stored_bytes, vault_live_bytes, vault_checked_ms,
                                   cleanup_stopped, cleanup_held, tracked_files, tracked_bytes, unuploaded_files, unuploaded_bytes};
}  // namespace status

// The cursor kind of device index segments: the last number read or passed.
inline constexpr std::string_view kIndexCursor = "index";
// The cursor kind of device journals.
inline constexpr std::string_view kJournalCursor = "journal";
// This device's own journal, read once after a fresh start with a vault
// (its files come back as another device's would); no row when done.
inline constexpr std::string_view kOwnJournalCursor = "own_journal";

}  // namespace kr::state
