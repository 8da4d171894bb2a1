// The program's entry: the desktop shell, given the application state that
// the page's commands and the folder runners share.
#include <memory>
#include <utility>
#include <vector>

#include "account/secrets.h"
#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/commands/folders.h"
#include "app/commands/status.h"
#include "app/home/log.h"
#include "app/home/config.h"
#include "app/host/host.h"
#include "app/runner/runner.h"
#include "app/tray/tray.h"
#include "app/update/service.h"
#include "engine/git/synced.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/desktop.h"
#include "platform/host.h"

namespace {

using kr::commands::AppState;
namespace desktop = kr::platform::desktop;

// Start at sign-in for the commands: the user's autostart entry.
class SystemAutostart final : public kr::commands::Autostart {
 public:
  bool installed() override { return place_.exe.has_value(); }
  bool is_enabled() override { return desktop::autostart_enabled(place_); }
  kr::AppResult<void> apply(bool on) override { return desktop::apply_autostart(place_, on); }

 private:
  desktop::AutostartPlace place_ = desktop::system_autostart_place();
};

// Built by the first setup step from "app.json" and kept until the process
// ends: the quit leaves through exit, so nothing waits for its destruction.
AppState& app_state() {
  static AppState* app = [] {
    auto* a = new AppState(kr::config::load(kr::config::config_path()));
    a->autostart = std::make_shared<SystemAutostart>();
    a->opener = desktop::system_opener();
    a->trash = desktop::system_trash();
    return a;
  }();
  return *app;
}

kr::host::Seams program_seams() {
  kr::host::Seams seams;
  // The update service, started at setup and stopped at quit.
  auto update = std::make_shared<std::shared_ptr<kr::update::UpdateService>>();
  seams.start_runners = [] {
    AppState& app = app_state();
    // Whether or not a folder runs: a restore from a backup may have widened them.
    for (const std::string& line : kr::account::narrow_saved_secrets(kr::commands::paths_of(app.config.copy().folders)))
      kr::diag::log(line);
    // Known before any engine runs git.
    kr::engine::git::set_synced_folders(kr::runner::configured_folders);
    kr::commands::start_runners(app);
  };
  seams.commands = [](kr::host::Shell& shell) -> kr::host::CommandHandler {
    return [&shell](std::string_view name, std::string_view args, kr::ui::Reply reply) {
      AppState& app = app_state();
      // The shell owns whether the window is shown; window_shown reads it here.
      app.window_shown.store(shell.window_shown());
      kr::commands::dispatch(app, name, args, std::move(reply));
    };
  };
  seams.apply_autostart = [] {
    AppState& app = app_state();
    // An absent switch counts as on.
    return app.autostart->apply(app.config.copy().start_at_login.value_or(true));
  };
  seams.build_tray = [](kr::host::Shell& shell) { return kr::tray::build(app_state(), shell); };
  seams.start_updates = [update](kr::host::Shell& shell) {
    AppState& app = app_state();
    *update = kr::update::start_service(
        app, [&shell] { return shell.window_shown(); }, [&shell] { shell.quit(); });
    app.update = *update;
  };
  seams.stop_runners = [update] {
    AppState& app = app_state();
    std::vector<kr::host::Finished> finished;
    for (kr::runner::RunnerThread& t : kr::runner::close(app.runners))
      finished.push_back([life = t.life()] { return life->ended(); });
    // The update thread ends with the runners: a download in progress is
    // cut short, and no automatic install starts from now on.
    if (*update) {
      kr::update::stop(**update);
      finished.push_back([service = *update] { return !service->running; });
    }
    return finished;
  };
  return seams;
}

}  // namespace

int main(int argc, char** argv) {
  kr::platform::keep_freed_memory_for_reuse();
  // Without it the program runs within the limit it was given.
  (void)kr::platform::raise_open_files_limit();
  return kr::host::run(argc, argv, program_seams());
}
