// Start at sign-in: an XDG autostart entry, "kestrune.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), whose Exec line
// starts this very program with "--hidden". Only an installed copy (a
// "kestrune.installed" marker beside the executable, written by the install
// step) ever writes or removes it.
//
//   AutostartPlace place = system_autostart_place();
//   apply_autostart(place, true);   autostart_enabled(place);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"

namespace kr::platform::desktop {

inline constexpr std::string_view kInstalledMarker = "kestrune.installed";

struct AutostartPlace {
  std::optional<std::string> exe;  // the running program's file, when this copy is installed
  std::string entry_path;          // the autostart entry
};

// The running program (/proc/self/exe) and the user's autostart folder.
AutostartPlace system_autostart_place();

// The program's file when the marker is beside it; none otherwise.
std::optional<std::string> installed_exe(const std::string& exe_path);

// The Exec value that starts `exe` with "--hidden", quoted and escaped as
// the Desktop Entry rules say; none for a path that an entry cannot hold
// (control characters, a percent sign, not UTF-8).
std::optional<std::string> exec_value(std::string_view exe);

// On: the entry written (atomically) for this copy; off: the entry removed,
// and an absent one is success. A copy that is not installed does nothing.
AppResult<void> apply_autostart(const AutostartPlace& place, bool on);

// Whether the entry starts this very copy; any failure reads as off.
bool autostart_enabled(const AutostartPlace& place);

}  // namespace kr::platform::desktop
