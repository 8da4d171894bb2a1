// The program's own small files in its home: a configuration file replaced
// whole through a temporary sibling of a fixed name, and a log appended to.
// Both are private to the user (mode 0600).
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

}  // namespace kr::platform
