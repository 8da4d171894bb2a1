// The icon in the desktop's notification area, with its menu: an
// AppIndicator (a StatusNotifierItem on the session bus, its menu exported
// over D-Bus). AppIndicator has no tooltip; the title carries the text, and
// desktops show it where they show the item's name. A desktop without a tray
// host shows nothing and that is not an error.
//
// AppIndicator answers no left click: a host that sends the item's Activate
// on one (Plasma's and GNOME's do) gets "unknown method". That one call is
// taken off the session connection before AppIndicator sees it and reported
// as a left click; hosts that send nothing keep the menu's "Open" entry.
//
//   auto icon = make_status_icon(spec);      // on the main loop, after gtk_init
//   (*icon)->set_image("paused"); (*icon)->set_title("Kestrune: paused");
//
// Every call, and every callback, runs on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace kr::platform::tray {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// A PNG decoded to 8-bit RGBA; none when the bytes are not a valid PNG.
std::optional<Picture> decode_png(std::span<const uint8_t> png);

struct MenuEntry {
  std::string id;  // empty: a separator
  std::string label;
};

struct NamedImage {
  std::string name;
  std::span<const uint8_t> png;
};

struct StatusIconSpec {
  std::string id;
  std::vector<NamedImage> images;
  std::string image;  // the first image, one of `images`
  std::string title;
  std::vector<MenuEntry> menu;
  // The entry that a middle click on the icon chooses; empty: none.
  std::string activate_item;
  // A menu entry chosen: its id.
  std::function<void(std::string_view id)> on_item;
  // A left click on the icon, where the tray host reports one.
  std::function<void()> on_left_click;
  // The folder (made private) that the images are written to for the
  // desktop to read; a relative one is taken from the current folder.
  std::string image_dir;
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  virtual void set_image(std::string_view name) = 0;
  virtual void set_title(const std::string& text) = 0;
  virtual void set_label(std::string_view item_id, const std::string& text) = 0;
};

// Fails when an image cannot be written or the indicator cannot be made. An
// image that is not a valid PNG is a fault of the program: fatal.
AppResult<std::unique_ptr<StatusIcon>> make_status_icon(StatusIconSpec spec);

}  // namespace kr::platform::tray
