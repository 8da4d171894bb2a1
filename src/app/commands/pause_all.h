// Pausing or resuming every folder at once: the tray's menu item.
#pragma once

namespace kr::commands {

struct AppState;

// When at least one folder syncs, pauses them all; when every folder is
// paused, resumes them all. Each runner is stopped without waiting, or
// started; "app.json" is saved, and a failed save is not reported (the tray
// has nowhere to show it) nor undone: the folders stay as chosen for this run.
void toggle_pause_all(AppState& app);

}  // namespace kr::commands
