/*
 * Hands the switch to pause_or_resume_all and consumes its error here, so the caller gets no
 * result to check.
 */
#include "app/commands/pause_all.h"

#include "app/commands/folders.h"
#include "app/home/log.h"

namespace kr::commands {

void toggle_pause_all(AppState& app) {
  if (auto toggled = pause_or_resume_all(app); !toggled)
    diag::log("saving the paused folders: " + toggled.error().text());
}

}  // namespace kr::commands
