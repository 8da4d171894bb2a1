#include "app/commands/pause_all.h"

#include <algorithm>

#include "app/commands/app_state.h"
#include "app/home/log.h"

namespace kr::commands {

void toggle_pause_all(AppState& app) {
  // The configuration lock is held while runners start and stop, so that a
  // concurrent pause of one folder cannot interleave with this one.
  auto config = app.config.lock();
  const bool pause = std::ranges::any_of(config->folders, [](const config::FolderConfig& f) { return !f.paused; });
  for (config::FolderConfig& folder : config->folders) {
    folder.paused = pause;
    if (pause)
      runner::stop(app.runners, folder.path);  // the handle is let go: the thread ends on its own
    else
      runner::start(app.runners, folder.path);
  }
  if (auto saved = config::save(*config, config::config_path()); !saved)
    diag::log("saving the paused folders: " + saved.error().text());
}

}  // namespace kr::commands
