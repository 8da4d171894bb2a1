// Which configuration files a git child reads, from git's own account of
// them, so that none that lies in a synced folder is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::engine::git {

// The arguments of the listing that parse_config_reads reads.
inline constexpr const char* kConfigListing[] = {"config", "--list", "--show-origin", "--show-scope", "-z"};

struct ConfigRead {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  // A file the scope read, or one that an include of it names (read or not:
  // a file that is missing now may be written later). None when the file
  // cannot be told (an include of another user's home): count it as synced.
  std::optional<std::string> file;
};

// From the listing run in dir: every file read and every include's target,
// absolute. Relative names are git's: an origin from the child's working
// directory, an include from its including file's folder, "~/" from home.
std::vector<ConfigRead> parse_config_reads(std::string_view listing, const std::string& dir,
                                           const std::optional<std::string>& home);

// The settings of the listing, in order: scope, key (section and name in
// lower case, as git writes them) and value.
struct ConfigEntry {
  std::string scope, key, value;
};
std::vector<ConfigEntry> parse_config_entries(std::string_view listing);

}  // namespace kr::engine::git
