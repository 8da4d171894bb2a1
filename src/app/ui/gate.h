// What the page may do: which addresses count as the program's own page,
// where the web view may navigate, which links leave for the user's browser,
// and whose calls reach the commands.
#pragma once

#include <string_view>

#include "app/ui/context.h"

namespace kr::ui {

// The address has the page's origin exactly: "kestrune://app/..." but not
// "kestrune://app.other/" or "kestrune://app@other/".
bool is_own_page(const AppContext& context, std::string_view uri);

enum class LinkAction { Allow, Refuse, OpenInBrowser };

// A navigation of the page's own frames. `modified_click` is a left click with
// Ctrl or Shift held, which opens an outside link in the browser.
LinkAction navigation(const AppContext& context, std::string_view uri, bool modified_click);

// A request for a new window: never granted; http, https, mailto and tel
// links go to the user's browser, everything else is refused.
LinkAction new_window(std::string_view uri);

// Commands are taken only from the window "main" showing the program's own page.
bool accepts_commands(const AppContext& context, std::string_view window_label, std::string_view uri);

}  // namespace kr::ui
