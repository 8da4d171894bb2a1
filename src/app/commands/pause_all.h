// Pausing or resuming every folder at once: the tray's menu item.
#pragma once

namespace kr::commands {

struct AppState;

// When at least one folder syncs, pauses them all; when every folder is
// paused, resumes them all (pause_or_resume_all). Each runner is stopped
// without waiting, or started. A failed save of "app.json" changes nothing
// and goes to the log, as the tray has nowhere to show it.
void toggle_pause_all(AppState& app);

}  // namespace kr::commands
