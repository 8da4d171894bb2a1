// Where a folder's state lives, the time text, and folder-relative paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kr::engine {

// The folder's path with its components joined again by "/" (repeated
// separators, "." components and a trailing separator gone, ".." kept) as
// text with U+FFFD for invalid bytes. Letter case is kept: on this system two
// folders whose names differ only in case are different folders.
std::string normalized_folder_text(std::string_view folder);

// The folder's real path as platform::real_path resolves it (the path the
// commands decide by, too); the absolute text, made normal, when a link on
// the way cannot be followed.
std::string real_folder_path(std::string_view folder);

// {local application data}/Kestrune/{16 hex digits of BLAKE3 of the
// normalized folder text}/state.db: the folder keeps its state under the
// name it is configured by, wherever a link in that name leads. The empty
// text when this user has no private data folder at all (then nothing can
// be kept). Creates nothing.
std::string state_db_path(std::string_view folder);

// {the folder that holds the state folders}/locks/{16 hex digits of BLAKE3
// of "folder {device} {inode}" of the root, or of the normalized text of its
// real path where it is not there}.lock: the lock an engine holds for its
// whole life, so that two names of one folder on disk (links, bind mounts)
// never run two engines on it. Creates nothing.
std::string engine_lock_path(std::string_view root, std::string_view state_path);

// A folder configured through a link or with ".." had its state folder named
// by its real path for a while: that folder moves back once to the name of
// the configured text, when nothing is there yet and no engine holds the
// folder's lock, so that its tie to the vault and its history stay with it.
// device_or_resource_busy while an engine holds either folder's lock.
std::error_code restore_text_state_folder(std::string_view folder);

// The state folder of the configured name `from` becomes the one of `to`,
// when `to` has none yet: one folder configured under two names keeps its
// tie and its history when the name that synced it is removed.
// device_or_resource_busy while an engine holds the state.
std::error_code hand_state_folder(std::string_view from, std::string_view to);

// Makes the folder of a state database, and the data folder above it when
// it is the one state_db_path names, with mode 0700 (existing ones are
// narrowed): they hold the folder's secrets and its whole history.
std::error_code make_state_folder(const std::string& state_path);

// "YYYY-MM-DD HHMMSSZ" in UTC; division rounds toward minus infinity.
std::string format_utc_ms(int64_t ms);

// The components of path below root joined with "/" ("" for root itself);
// none when path is not root or below it.
std::optional<std::string> relative_to_root(std::string_view root, std::string_view path);

// True when every component of path below root is valid UTF-8. A name that
// is not would reach the rest of the engine only through replacement
// characters, a path that names no file on disk.
bool names_are_text(std::string_view root, std::string_view path);

// The absolute path of a folder-relative one.
std::string absolute_path(std::string_view root, std::string_view rel);

}  // namespace kr::engine
