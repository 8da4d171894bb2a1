// The program's own folders (its home, its state and protection key, the
// update's downloads, the web view's data and cache): never synced from a
// synced folder that holds them, and never written into from a vault. The
// program names them once at start-up; every Scanner made afterwards knows
// them. Each also carries a marker file (platform::kOwnFolderMarker), so that
// one left by a run with other variables, or moved, is still known: a folder
// holding the marker is the program's own wherever it is found.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/entry.h"

namespace kr::scan {

// Why a folder inside one of them is neither added nor synced.
inline constexpr std::string_view kInsideOwnData = "that folder is inside Kestrune's own data";

// Absolute paths; a folder need not exist yet.
void set_own_folders(std::vector<std::string> folders);
std::vector<std::string> own_folders();

// The own folders that lie at or below root, each as root's own form joined
// with the path below it. Both sides are compared as given and with their
// links resolved, so a folder named through a link is still found.
std::vector<std::string> own_folders_below(std::string_view root);

// The own folder that holds path (absolute) or is path itself, resolved as
// above, or else the nearest folder at or above path that carries the
// marker; none when path lies in no own folder.
std::optional<std::string> own_folder_holding(std::string_view path);

// Whether a directory's listing (sorted by name_text, as the scanner's
// listings are) holds the marker: one lookup, nothing read from disk.
bool marks_own_data(std::span<const EntryInfo> entries);

}  // namespace kr::scan
