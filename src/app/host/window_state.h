// The main window's saved geometry and the rule that keeps it on its monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kr::host {

// Size and position in logical pixels, as the window last had them. The
// visibility is never saved: the shell decides it at every start.
struct WindowState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

// "window-state.json" in the application home.
std::string window_state_path(std::string_view home);
// Nothing when the file is missing or not a valid state (the window keeps its
// defaults then).
std::optional<WindowState> load_window_state(const std::string& path);
// Whole or not at all: a crash never leaves half a file.
bool save_window_state(const std::string& path, const WindowState& state);

struct Size {
  unsigned width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A window larger than 95% of its monitor's width or 92% of its height
// (physical pixels, rounded down) shrinks to those limits; one that fits
// needs nothing.
std::optional<Size> fit_to_monitor(Size window, Size monitor);

}  // namespace kr::host
