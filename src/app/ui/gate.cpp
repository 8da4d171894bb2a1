/*
 * Sorts addresses with two tests: does one begin with the page's origin and then end or go on with
 * '/', '?' or '#', and does it carry one of four outside schemes. Navigation asks the first and
 * then, for a modified click, the second. A new window asks the second alone, so the own page is
 * refused there too. Commands need the first test and the right window label.
 */
#include "app/ui/gate.h"

#include <array>
#include <cctype>
#include <string>

namespace kr::ui {

namespace {

bool opens_in_browser(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> schemes{"http:", "https:", "mailto:", "tel:"};
  for (auto scheme : schemes) {
    // A bare "http:" names nothing to open, so a scheme needs at least one character after it to
    // match.
    if (uri.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(uri[i])) == scheme[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

bool is_own_page(const AppContext& context, std::string_view uri) {
  const std::string_view origin = context.origin;
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

LinkAction navigation(const AppContext& context, std::string_view uri, bool modified_click) {
  if (is_own_page(context, uri)) return LinkAction::Allow;
  if (modified_click && opens_in_browser(uri)) return LinkAction::OpenInBrowser;
  return LinkAction::Refuse;
}

LinkAction new_window(std::string_view uri) {
  return opens_in_browser(uri) ? LinkAction::OpenInBrowser : LinkAction::Refuse;
}

bool accepts_commands(const AppContext& context, std::string_view window_label, std::string_view uri) {
  return window_label == context.window.label && is_own_page(context, uri);
}

}  // namespace kr::ui
