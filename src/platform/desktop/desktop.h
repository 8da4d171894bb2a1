// The desktop's services the program hands paths to: opening with the
// default handler, showing a file in the file manager, and the freedesktop
// Trash. Behind interfaces so that tests replace them; the system's versions
// use GIO and the session bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/app_error.h"

namespace kr::platform::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // A file or folder with the desktop's default handler. Only a folder or a
  // document is opened: a file whose content type (as the desktop guesses
  // it from its name or first bytes) is not one of a short list of document
  // kinds (text that is no script, images but SVG, audio, video, PDF,
  // office documents), a file marked executable, a link or a device is
  // revealed instead.
  virtual AppResult<void> open_path(const std::string& path) = 0;
  // An address (http, https, mailto, tel) with the user's default handler.
  virtual AppResult<void> open_uri(const std::string& uri) = 0;
  // Shows the file selected in the file manager
  // (org.freedesktop.FileManager1.ShowItems), else opens its folder.
  virtual AppResult<void> reveal(const std::string& path) = 0;
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file or folder to the user's Trash, from where it can be
  // restored; never deletes it when that is not possible.
  virtual AppResult<void> trash(const std::string& path) = 0;
};

// Hands an address to the desktop's default handler.
using Launch = std::function<AppResult<void>(const std::string& uri)>;
AppResult<void> launch_default(const std::string& uri);

// The session bus's file manager, with `launch` (default: launch_default) for
// everything that is opened.
std::unique_ptr<Opener> system_opener(Launch launch = launch_default);
std::unique_ptr<Trash> system_trash();

}  // namespace kr::platform::desktop
