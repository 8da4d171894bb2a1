#include "scan/own_data.h"

#include <algorithm>
#include <mutex>

#include "platform/fs.h"
#include "platform/own_files.h"
#include "scan/path_text.h"

namespace kr::scan {

namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& folders() {
  static std::vector<std::string> f;
  return f;
}

// The path as given and as its links resolve, both normalised.
std::vector<std::string> forms(std::string_view path) {
  std::vector<std::string> out{normalize_path(path)};
  if (auto real = platform::real_path(path); real && !real->empty()) {
    std::string r = normalize_path(*real);
    if (r != out.front()) out.push_back(std::move(r));
  }
  return out;
}

// The part of path below dir ("" when equal), or none.
std::optional<std::string> below(const std::string& path, const std::string& dir) {
  if (!starts_with_path(path, dir)) return std::nullopt;
  if (path.size() <= dir.size()) return std::string();
  std::string rest = path.substr(dir.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  return rest;
}

}  // namespace

void set_own_folders(std::vector<std::string> given) {
  std::vector<std::string> kept;
  for (std::string& f : given)
    if (!f.empty() && f.front() == '/') kept.push_back(normalize_path(f));
  std::lock_guard lock(guard());
  folders() = std::move(kept);
}

std::vector<std::string> own_folders() {
  std::lock_guard lock(guard());
  return folders();
}

std::vector<std::string> own_folders_below(std::string_view root_raw) {
  std::vector<std::string> out;
  const std::vector<std::string> own = own_folders();
  if (own.empty()) return out;
  const std::string root = normalize_path(root_raw);
  const std::vector<std::string> roots = forms(root);
  for (const std::string& folder : own) {
    for (const std::string& f : forms(folder)) {
      for (const std::string& r : roots) {
        auto rest = below(f, r);
        if (!rest) continue;
        std::string at = rest->empty() ? root : join(root, *rest);
        if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(std::move(at));
      }
    }
  }
  return out;
}

std::optional<std::string> own_folder_holding(std::string_view path) {
  const std::vector<std::string> paths = forms(path);
  for (const std::string& folder : own_folders())
    for (const std::string& f : forms(folder))
      for (const std::string& p : paths)
        if (starts_with_path(p, f)) return folder;
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/' || has_dotdot(p)) continue;
    for (std::optional<std::string> at = p; at; at = parent_of(*at))
      if (platform::has_own_folder_marker(*at)) return *at;
  }
  return std::nullopt;
}

bool marks_own_data(std::span<const EntryInfo> entries) {
  auto it = std::lower_bound(entries.begin(), entries.end(), platform::kOwnFolderMarker,
                             [](const EntryInfo& e, std::string_view name) { return e.name_text < name; });
  return it != entries.end() && it->name_text == platform::kOwnFolderMarker && it->name == it->name_text &&
         it->is_file() && !it->is_special;
}

}  // namespace kr::scan
