// Small helpers for ASCII text.
#pragma once

#include <string_view>

namespace kr {

// s without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos)
    return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

} // namespace kr
