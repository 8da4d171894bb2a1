#include "engine/git/config_files.h"

#include "scan/path_text.h"

namespace kr::engine::git {

namespace {

std::string folder_of(const std::string& file) { return scan::parent_of(file).value_or("/"); }

// Git's names of included files: "~/" is the home, "~name/" another user's,
// "%(prefix)/" git's own installation.
std::optional<std::string> include_target(std::string_view value, const std::string& including,
                                          const std::optional<std::string>& home) {
  if (value.starts_with("~/") || value == "~") {
    if (!home) return std::nullopt;
    return scan::absolute_path(value.size() > 2 ? value.substr(2) : std::string_view{}, *home);
  }
  if (value.starts_with("~")) return std::nullopt;
  if (value.starts_with("%(prefix)/")) return scan::absolute_path(value.substr(10), "/usr");
  return scan::absolute_path(value, folder_of(including));
}

bool include_key(std::string_view key) {
  // include.path, and includeIf.<condition>.path whatever the condition:
  // a condition that fails today may hold tomorrow. The listing writes
  // section and key names in lower case.
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

}  // namespace

namespace {

std::vector<std::string_view> listing_fields(std::string_view listing) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    fields.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::vector<ConfigEntry> parse_config_entries(std::string_view listing) {
  const std::vector<std::string_view> fields = listing_fields(listing);
  std::vector<ConfigEntry> entries;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    std::string_view entry = fields[i + 2];
    size_t lf = entry.find('\n');
    // A key without "=" in a file has no value line: git reads it as true.
    entries.push_back({std::string(fields[i]), std::string(entry.substr(0, lf)),
                       lf == std::string_view::npos ? std::string() : std::string(entry.substr(lf + 1))});
  }
  return entries;
}

std::vector<ConfigRead> parse_config_reads(std::string_view listing, const std::string& dir,
                                           const std::optional<std::string>& home) {
  const std::vector<std::string_view> fields = listing_fields(listing);
  std::vector<ConfigRead> reads;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    std::string scope(fields[i]);
    std::string_view origin = fields[i + 1], entry = fields[i + 2];
    if (!origin.starts_with("file:")) continue;  // the command line, standard input or a blob
    std::string file = scan::absolute_path(origin.substr(5), dir);
    if (reads.empty() || reads.back().scope != scope || reads.back().file != file) reads.push_back({scope, file});
    size_t lf = entry.find('\n');
    if (lf == std::string_view::npos || !include_key(entry.substr(0, lf))) continue;
    reads.push_back({scope, include_target(entry.substr(lf + 1), file, home)});
  }
  return reads;
}

}  // namespace kr::engine::git
