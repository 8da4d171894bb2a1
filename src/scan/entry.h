// One directory entry as the scanner sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr::scan {

using FileTime = std::chrono::system_clock::time_point;

struct EntryInfo {
  std::string name;       // the file system's name, exact bytes
  std::string name_text;  // the same name as UTF-8, invalid bytes replaced by U+FFFD
  uint64_t size = 0;      // files only
  FileTime modified{};    // files only; the Unix epoch otherwise
  bool is_dir = false;    // a directory and not a link
  bool is_link = false;   // a symbolic link or a mount point
  // A FIFO, socket or device: present for the rule files' and markers' sake,
  // but never a file to sync.
  bool is_special = false;

  // dir_attr and link are the listing's two tests; size and time count only
  // for an entry that passes neither.
  static EntryInfo make(std::string name, bool dir_attr, bool link, std::optional<uint64_t> size = {},
                        std::optional<FileTime> modified = {});

  bool is_file() const { return !is_dir && !is_link; }
};

// ASCII case folding, the only folding the scanner does.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool equals_folded(std::string_view a, std::string_view b);
bool ends_with_folded(std::string_view s, std::string_view suffix);
std::string lower_ascii(std::string_view s);
// The text after the last "."; nullopt for a name without one.
std::optional<std::string_view> extension_of(std::string_view name);

}  // namespace kr::scan
