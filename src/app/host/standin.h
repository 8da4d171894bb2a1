// The commands the shell answers itself until the command dispatcher is part
// of the program.
#pragma once

#include <atomic>
#include <string_view>

#include "app/ui/bridge.h"

namespace kr::host {

// `window_shown`; any other name is "Command {} not found".
void standin_dispatch(const std::atomic<bool>& window_shown, std::string_view name, std::string_view args_json,
                      ui::Reply reply);

}  // namespace kr::host
