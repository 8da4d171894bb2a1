// The copy job: one folder (or the part under a prefix) copied out of its
// vault into an empty folder outside the synced folders, on a thread of its
// own, with its progress for the page.
#pragma once

#include <optional>
#include <string_view>

#include "app/commands/body.h"
#include "app/home/config.h"

namespace kr::commands::copy {

// Checks the request against the configuration copy and starts the job; the
// refusal otherwise ("a copy is already downloading", ...).
AppResult<void> start(AppState& app, const config::Config& config, std::string_view folder, std::string_view prefix,
                      std::string_view target);

// The current or last job's progress; none before the first copy since the
// program started.
std::optional<CopyProgress> progress(AppState& app);

}  // namespace kr::commands::copy
