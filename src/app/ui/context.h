// The application context: the fixed description of the program that the
// window host needs before its event loop runs (identity, the one window, the
// page's security policy and where the page comes from). Every value is
// settled at build time; nothing comes from a file or from the user.
#pragma once

#include <memory>
#include <string>

#include "app/ui/assets.h"

namespace kr::ui {

struct Identity {
  std::string identifier;   // also the single-instance name on the session bus
  std::string product_name; // the window's and the page's title
  std::string version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // no maximum size
  bool visible = false;               // created hidden; the shell shows it
  bool centred = true;
  bool resizable = true;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  std::string security_policy;  // as declared: it names no script directive
  // The page's origin ("kestrune://app") and the address the window opens.
  std::string scheme, origin, page_url;
  bool development = false;  // page from the local development server, developer tools on
  std::shared_ptr<const Assets> assets;
};

// The page's embedded origin: a custom scheme registered as secure and
// CORS-enabled, so module scripts and fetches of the page's own files work.
inline constexpr const char* kPageScheme = "kestrune";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kDevServerOrigin = "http://localhost:1420";

// Builds the context around the page's embedded files. `development`
// switches the page's source to the development server.
AppContext generate_context(std::shared_ptr<const Assets> assets, bool development);

}  // namespace kr::ui
