// Where a folder's state lives, the time text, and folder-relative paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr::engine {

// The folder's path with its components joined again by "/" (repeated
// separators, "." components and a trailing separator gone, ".." kept) as
// text with U+FFFD for invalid bytes. Letter case is kept: on this system two
// folders whose names differ only in case are different folders.
std::string normalized_folder_text(std::string_view folder);

// {local application data}/Kestrune/{16 hex digits of BLAKE3 of the
// normalized folder text}/state.db. The empty text when this user has no
// private data folder at all (then nothing can be kept). Creates nothing.
std::string state_db_path(std::string_view folder);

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
