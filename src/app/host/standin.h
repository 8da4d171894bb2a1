// What the window host needs of the application home, the log and the
// command table, in the small form it uses until those modules are part of
// the program.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "app/ui/bridge.h"

namespace kr::host {

// KESTRUNE_HOME (even empty: the current folder), else "Kestrune" in the
// local application data folder.
std::string app_home();

// One line "time text, blank, message" appended to logs/kestrune.log in the
// home; never fails.
void log_line(std::string_view message);

// The commands the shell answers itself: `window_shown`; any other name is
// "Command {} not found".
void standin_dispatch(const std::atomic<bool>& window_shown, std::string_view name, std::string_view args_json,
                      ui::Reply reply);

}  // namespace kr::host
