/*
 * Fills the AppContext from constants; the development flag decides only where the page comes
 * from.
 */
#include "app/ui/context.h"

#include <utility>

#include "common/error.h"

namespace kr::ui {

AppContext generate_context(std::shared_ptr<const Assets> assets, bool development) {
  AppContext c;
  c.identity = {
      .identifier = "app.kestrune.desktop",
      .product_name = "Kestrune",
      .version = "0.1.1",
      .description = "Kestrune: file sync for developer machines",
      .package_name = "kestrune",
      .authors = "",
  };
  c.window = {
      .label = "main",
      .title = "Kestrune",
      .width = 1040,
      .height = 740,
      .min_width = 640,
      .min_height = 420,
      .visible = false,
      .centred = true,
      .resizable = true,
  };
  // served_policy() appends script-src to this for HTML. A script-src added here would come first,
  // and browsers ignore the repeated one.
  c.security_policy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
  c.scheme = kPageScheme;
  c.development = development;
  if (development) {
    c.origin = kDevServerOrigin;
    c.page_url = std::string(kDevServerOrigin) + "/";
  } else {
    c.origin = std::string(kPageScheme) + "://" + kPageHost;
    c.page_url = c.origin + "/index.html";
  }
  // Required in development too, although the page then comes from the server.
  if (!assets) fatal("the page's embedded files are missing");
  c.assets = std::move(assets);
  return c;
}

}  // namespace kr::ui
