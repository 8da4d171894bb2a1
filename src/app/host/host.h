// The desktop program: a single-instance GTK application whose one window,
// "main", shows the embedded page in a WebKit web view. run() is the whole
// life of the process: crash hook, start line, the application context built
// on a thread with an 8 MiB stack, the event loop, and the quit that waits
// for the folder runners.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/ui/bridge.h"
#include "common/app_error.h"
#include "platform/desktop/desktop.h"

namespace kr::host {

// One call of the page: name, JSON object text, and the reply that must be
// called exactly once, from any thread.
using CommandHandler = std::function<void(std::string_view name, std::string_view args_json, ui::Reply reply)>;

// Whether one stopping runner's thread has ended.
using Finished = std::function<bool()>;

// What the tray, the update thread and the commands may ask of the shell.
// Callable from any thread: the work is carried out on the main loop.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void show_main_window() = 0;
  virtual void quit() = 0;
  virtual bool window_shown() const = 0;
};

// The setup and quit steps that other parts of the program fill in. An empty
// function is a step that does nothing yet.
struct Seams {
  // Makes the handler of the page's commands. Empty: the shell's own small table.
  std::function<CommandHandler(Shell&)> commands;
  // Opens the page's outside links. Empty: the desktop's default handlers.
  std::shared_ptr<platform::desktop::Opener> opener;
  // Setup step: a runner for every configured folder that is not paused.
  std::function<void()> start_runners;
  // Setup step: start at sign-in as "app.json" asks; an error is only logged.
  std::function<AppResult<void>()> apply_autostart;
  // Setup step: the update thread.
  std::function<void(Shell&)> start_updates;
  // Setup step: the tray icon and its thread; an error ends the program.
  std::function<AppResult<void>(Shell&)> build_tray;
  // Quit: every runner told to stop, and no runner started from now on;
  // returns how to tell when each runner's thread has ended.
  std::function<std::vector<Finished>()> stop_runners;
};

int run(int argc, char** argv, Seams seams);

// Runs `work` on the main loop: at once when called there, else queued.
void on_main_loop(std::function<void()> work);

}  // namespace kr::host
