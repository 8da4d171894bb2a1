/*
 * Turns the state of the folders into an image, a text and a menu label, and keeps the desktop's
 * icon showing them. build() makes the icon and starts a detached thread that repeats round(),
 * which reads the state, derives the text from it and hands the result to a Face. IconFace posts
 * that to the main loop, while the menu and click handlers act on the app and the shell directly.
 * Thread and handlers hold plain references, so the app and the shell must outlive them.
 */
#include "app/tray/tray.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/pause_all.h"
#include "app/commands/status.h"
#include "app/home/config.h"
#include "app/host/host.h"
#include "common/error.h"

namespace kr::tray {

std::span<const uint8_t> embedded_png(int index);

namespace {

constexpr auto kRoundEvery = std::chrono::seconds(2);
// build() supplies the icon with exactly these images; one left out here could still be named by
// show().
constexpr Image kImages[] = {Image::up_to_date, Image::syncing, Image::paused, Image::needs_attention};

// The platform's icon, reached from the tray thread through the main loop.
class IconFace final : public Face {
 public:
  explicit IconFace(std::shared_ptr<platform::tray::StatusIcon> icon) : icon_(std::move(icon)) {}
  void show(Image image, const std::string& text, std::string_view pause_label) override {
    // The closure runs later, on another thread, so it owns all it uses: the label is copied
    // because a view could dangle by then, and the shared pointer keeps the icon alive.
    host::on_main_loop([icon = icon_, image, text, label = std::string(pause_label)] {
      icon->set_image(image_name(image));
      icon->set_title(text);
      icon->set_label("pause", label);
    });
  }

 private:
  std::shared_ptr<platform::tray::StatusIcon> icon_;
};

}  // namespace

Image image_for(std::string_view state_word) {
  if (state_word == "syncing" || state_word == "starting") return Image::syncing;
  if (state_word == "paused") return Image::paused;
  if (state_word == "error") return Image::needs_attention;
  // Other words land here, "synced" among them.
  return Image::up_to_date;
}

std::string_view image_name(Image image) {
  switch (image) {
    case Image::up_to_date: return "kestrune-up-to-date";
    case Image::syncing: return "kestrune-syncing";
    case Image::paused: return "kestrune-paused";
    case Image::needs_attention: return "kestrune-needs-attention";
  }
  return "kestrune-up-to-date";
}

// The enumerator's value is the index, so reordering Image alone would swap the pictures.
std::span<const uint8_t> image_png(Image image) { return embedded_png(static_cast<int>(image)); }

platform::tray::Picture icon(std::string_view state_word) {
  auto picture = platform::tray::decode_png(image_png(image_for(state_word)));
  if (!picture) fatal("tray icons are valid PNGs");
  return std::move(*picture);
}

std::string tooltip(const commands::Overview& overview) {
  // Tested before the state, since an overview without folders may still carry a word such as
  // "synced".
  if (overview.folders.empty()) return "Kestrune: not set up yet";
  const std::string& state = overview.state;
  if (state == "error") return "Kestrune: needs attention";
  if (state == "paused") return "Kestrune: paused";
  if (state == "syncing") {
    // Both directions count: two uploads in one folder and one incoming file in another give
    // "syncing 3 files". A sum of zero leaves the number out.
    uint64_t n = 0;
    for (const commands::FolderStatus& f : overview.folders) n += f.uploading_files + f.incoming;
    if (n == 0) return "Kestrune: syncing";
    return "Kestrune: syncing " + std::to_string(n) + (n == 1 ? " file" : " files");
  }
  if (state == "starting") return "Kestrune: starting";
  // Up to date, but under a condition the window explains.
  const auto noticed = std::count_if(overview.folders.begin(), overview.folders.end(),
                                     [](const commands::FolderStatus& f) { return f.notice.has_value(); });
  if (noticed == 1) return "Kestrune: up to date; 1 folder needs a look";
  if (noticed > 1) return "Kestrune: up to date; " + std::to_string(noticed) + " folders need a look";
  return "Kestrune: up to date";
}

std::string_view pause_label(const commands::Overview& overview) {
  // Without this, an empty list would pass the loop below and offer to resume nothing.
  if (overview.folders.empty()) return kPause;
  for (const commands::FolderStatus& f : overview.folders)
    if (f.state != "paused") return kPause;
  return kResume;
}

void round(commands::AppState& app, Face& face, std::optional<std::string>& last) {
  // A copy, so the round works on one list even if a menu command changes the config meanwhile.
  const std::vector<config::FolderConfig> folders = app.config.copy().folders;
  const commands::Overview overview = commands::overall_state(folders, app.runners, false);
  std::string text = tooltip(overview);
  // An empty `last` equals no text, so the first round always shows.
  if (last == text) return;
  face.show(image_for(overview.state), text, pause_label(overview));
  last = std::move(text);
}

void on_menu_event(commands::AppState& app, host::Shell& shell, std::string_view id) {
  // These ids are the ones build() gives the menu entries; the two lists must agree.
  if (id == "open")
    shell.show_main_window();
  else if (id == "pause")
    commands::toggle_pause_all(app);
  else if (id == "quit")
    shell.quit();
}

void on_icon_event(host::Shell& shell, IconEvent event) {
  if (event == IconEvent::left_click) shell.show_main_window();
}

AppResult<void> build(commands::AppState& app, host::Shell& shell) {
  platform::tray::StatusIconSpec spec;
  spec.id = "main";
  for (Image image : kImages) spec.images.push_back({std::string(image_name(image)), image_png(image)});
  // No round has run yet, so the icon begins with the image for "starting".
  spec.image = image_name(image_for("starting"));
  spec.title = "Kestrune";
  spec.menu = {{"open", std::string(kOpen)}, {"pause", std::string(kPause)}, {"", ""}, {"quit", std::string(kQuit)}};
  spec.activate_item = "open";
  spec.on_item = [&app, &shell](std::string_view id) { on_menu_event(app, shell, id); };
  spec.on_left_click = [&shell] { on_icon_event(shell, IconEvent::left_click); };
  spec.image_dir = config::home_path("tray");
  auto made = platform::tray::make_status_icon(std::move(spec));
  // Returned before the thread exists, so a failed build leaves nothing running.
  if (!made) return std::unexpected(std::move(made.error()));
  std::shared_ptr<platform::tray::StatusIcon> icon = std::move(*made);
  try {
    std::thread([&app, face = std::make_shared<IconFace>(icon)] {
      // Owned by the thread alone, hence no lock.
      std::optional<std::string> last;
      for (;;) {
        round(app, *face, last);
        std::this_thread::sleep_for(kRoundEvery);
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("starting a thread");
  }
  return {};
}

}  // namespace kr::tray
