/*
 * Builds the record of one directory entry from what the listing reports, and supplies the name
 * helpers, which fold ASCII letters only.
 */
#include "scan/entry.h"

#include "common/utf8.h"

namespace kr::scan {

EntryInfo EntryInfo::make(std::string name, bool dir_attr, bool link, std::optional<uint64_t> size,
                          std::optional<FileTime> modified) {
  EntryInfo e;
  // Reads name before the next line moves it away.
  e.name_text = utf8_lossy(name);
  e.name = std::move(name);
  e.is_dir = dir_attr && !link;
  e.is_link = link;
  // Both values are needed: with either missing, size stays 0 and the time stays the epoch.
  if (!dir_attr && !link && size && modified) {
    e.size = *size;
    e.modified = *modified;
  }
  return e;
}

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ends_with_folded(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_folded(s.substr(s.size() - suffix.size()), suffix);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A view into name: ".profile" gives "profile", and "a." gives an empty view, not nullopt.
  return name.substr(dot + 1);
}

}  // namespace kr::scan
