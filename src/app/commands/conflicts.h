// Conflict copies: listing them and keeping one side. A copy's name is the
// original's stem, " (conflict ", the other device's label, a blank, the
// time text, ")" and the original's extension. The side that loses goes to
// the desktop's Trash, never deleted outright.
#pragma once

#include <optional>
#include <string_view>

#include "app/commands/body.h"

namespace kr::commands {

AppResult<std::vector<ConflictCopy>> list_conflicts(AppState& app, std::string folder);
// Keeping the copy puts it in the original's place in one rename, so the
// original's name never stands empty for the engine to take as a deletion.
AppResult<void> resolve_conflict(AppState& app, std::string folder, std::string copy, bool keep_copy);

// Moves a file to the desktop's Trash, from where it can be put back; the
// error names it by `shown`. Nothing is deleted when that fails.
AppResult<void> move_to_trash(AppState& app, const std::string& path, std::string_view shown);

namespace conflicts {

struct ConflictName {
  std::string original;  // folder-relative, "/" separated
  std::string from;      // the device label in the copy's name
  std::string when;      // "2026-01-05 13:45 UTC"
};

std::optional<ConflictName> parse_copy_name(std::string_view path);

}  // namespace conflicts

}  // namespace kr::commands
