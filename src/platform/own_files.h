// The program's own small files in its home: a configuration file replaced
// whole through a temporary sibling of a fixed name, and a log appended to.
// Both are private to the user (mode 0600). And the marker that each of the
// program's own folders carries, so that the folder is known as the
// program's own wherever it lies and whatever this run's variables say.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kr::platform {

// Unlike write_private_file, the temporary sibling has a fixed name, the one
// the file format promises (a failed save leaves it to the next one).
// Writes bytes to temp, syncs it, renames it over path and syncs the folder,
// so that path is the old or the new complete file after a crash. Whatever
// lies at temp (a leftover of a failed save, a link) is removed first and the
// file is created afresh, never through a link.
std::error_code replace_through(const std::string& temp, const std::string& path, std::span<const uint8_t> bytes);

// Appends bytes to path in one write, creating the file (mode 0600) when it
// is missing; a link at path is refused.
std::error_code append_file(const std::string& path, std::string_view bytes);

// The marker's name: a regular file of this name makes its folder one of
// the program's own, which never syncs.
inline constexpr std::string_view kOwnFolderMarker = "KESTRUNE-OWN-DATA.TAG";

// Puts the marker into dir (following a link to it) unless it is there; a
// missing folder is no error, as there is nothing to mark yet.
std::error_code mark_own_folder(const std::string& dir);

// Whether dir holds the marker as a regular file.
bool has_own_folder_marker(const std::string& dir);

}  // namespace kr::platform
