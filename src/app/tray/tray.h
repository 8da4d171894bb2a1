// The tray icon: the overall state of every folder by image and text, and a
// menu to open the window, pause or resume every folder, and quit. A thread
// of its own works the state out every 2 s and changes the icon only when
// the text changes; the icon itself is touched on the main loop only.
//
//   tray::build(app, shell);    // setup, on the main loop: icon, menu, thread
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/results.h"
#include "common/app_error.h"
#include "platform/tray/status_icon.h"

namespace kr::commands {
struct AppState;
}
namespace kr::host {
class Shell;
}

namespace kr::tray {

// In the order of the embedded images.
enum class Image { up_to_date, syncing, paused, needs_attention };

inline constexpr std::string_view kOpen = "Open Kestrune";
inline constexpr std::string_view kPause = "Pause syncing";
inline constexpr std::string_view kResume = "Resume syncing";
inline constexpr std::string_view kQuit = "Quit Kestrune";

// The image of an overall state word.
Image image_for(std::string_view state_word);
std::string_view image_name(Image image);
std::span<const uint8_t> image_png(Image image);
// The decoded image of a state word; the program's own images always decode.
platform::tray::Picture icon(std::string_view state_word);

// The icon's text for an overview.
std::string tooltip(const commands::Overview& overview);
// "Resume syncing" when there are folders and every one is paused.
std::string_view pause_label(const commands::Overview& overview);

// What a round changes: the platform's icon, or a test's.
class Face {
 public:
  virtual ~Face() = default;
  virtual void show(Image image, const std::string& text, std::string_view pause_label) = 0;
};

// One round of the tray thread: the overview without details, read-only;
// the face is shown it only when the text differs from `last`, which then
// takes the new text.
void round(commands::AppState& app, Face& face, std::optional<std::string>& last);

// A menu entry chosen, on the main loop; unknown ids are ignored.
void on_menu_event(commands::AppState& app, host::Shell& shell, std::string_view id);

// What the desktop reports of the icon itself. Its host reports nothing
// else: a right click opens the menu there, without us.
enum class IconEvent { left_click };

// An event of the icon, on the main loop: a left click shows the window.
void on_icon_event(host::Shell& shell, IconEvent event);

// Builds the icon with its menu, on the main loop, and starts the tray
// thread, which runs until the process ends.
AppResult<void> build(commands::AppState& app, host::Shell& shell);

}  // namespace kr::tray
