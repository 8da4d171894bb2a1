// Folder listings and renames that never replace what they land on.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

// The names of a folder's entries ("." and ".." left out), in the file
// system's own order.
std::error_code list_names(const std::string& dir, std::vector<std::string>& names);

// Renames from to to, failing with file_exists when to already exists
// (checked atomically by the kernel, so a racing creation is never replaced).
std::error_code rename_no_replace(const std::string& from, const std::string& to);

}  // namespace kr::platform
