// What every command body shares. A body takes the AppState first, then its
// arguments as the command table decodes them, in the table's order, and
// returns its result or an AppError, whose whole chain (text()) the page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/args.h"
#include "app/commands/results.h"
#include "common/app_error.h"

namespace kr::commands {

struct AppState;

// What the page shows of an error: its text, then ": " and each cause in turn.
inline std::string error_text(const AppError& error) { return error.text(); }

}  // namespace kr::commands
