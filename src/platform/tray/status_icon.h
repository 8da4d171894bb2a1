// The icon in the desktop's notification area, with its menu: an
// AppIndicator (a StatusNotifierItem on the session bus, its menu exported
// over D-Bus). AppIndicator has no tooltip; the title carries the text, and
// desktops show it where they show the item's name. A desktop without a tray
// host shows nothing and that is not an error.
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
  // The entry that a middle click on the icon chooses (AppIndicator gives a
  // left click to the menu); empty: none.
  std::string activate_item;
  // A menu entry chosen: its id.
  std::function<void(std::string_view id)> on_item;
  // The folder (made private) that the images are written to for the
  // desktop to read.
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
