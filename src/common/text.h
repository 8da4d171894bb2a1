// Small helpers for ASCII text.
#pragma once

#include <string_view>
#include <vector>

namespace kr {

// s without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos)
    return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Splits text into lines at "\n", dropping a "\r" before it; a final line
// without "\n" counts, an empty text has no lines.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

} // namespace kr
