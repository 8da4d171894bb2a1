/*
 * Decides whether two folders or vault locations are the same place, or one lies in the other,
 * even when they are spelled differently. A folder is first resolved to its real path and to the
 * file system identities of itself and its parents; the comparisons then use both. Vault locations
 * are reduced to a key of text, with folder identities as a second test. Resolving touches the
 * disk, so one variant runs it under a time limit and falls back to the path's text.
 */
#include "app/commands/identity.h"

#include <algorithm>
#include <filesystem>

#include "app/commands/roots.h"
#include "app/home/config.h"
#include "engine/lib/location.h"
#include "store/backend/storage.h"

namespace kr::commands {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay as they
// are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string_view folder_path_of(std::string_view location) {
  return location.starts_with("file://") ? location.substr(7) : location;
}

// "scheme://host[:port]/path" with scheme and host in lower case and no
// trailing "/".
std::string endpoint_key(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  size_t scheme = endpoint.find("://");
  // The search starts after "://", whose own slashes would otherwise end the host. The path behind
  // the host keeps its letter case.
  size_t host_end = endpoint.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (host_end == std::string_view::npos) host_end = endpoint.size();
  return lower(endpoint.substr(0, host_end)) + std::string(endpoint.substr(host_end));
}

}  // namespace

bool path_within(std::string_view inner, std::string_view outer) {
  if (inner == outer) return true;
  if (outer.empty()) return false;
  std::string prefix(outer);
  // The closing "/" keeps "/a/bc" out of "/a/b"; an outer "/" has it already.
  if (prefix.back() != '/') prefix += '/';
  return inner.size() > prefix.size() && inner.starts_with(prefix);
}

FolderAt folder_at(std::string absolute) {
  FolderAt f;
  f.real = engine::real_folder_path(absolute);
  f.path = std::move(absolute);
  namespace fs = std::filesystem;
  fs::path p(f.real);
  bool first = true;
  for (;;) {
    platform::FolderIdentity id;
    // A false result means success. Levels that cannot be read are skipped, so the first entry of
    // up is the folder itself only when exists is set.
    if (!platform::folder_identity(p.string(), id)) {
      if (first) f.exists = true;
      f.up.push_back(id);
    }
    first = false;
    // The root is its own parent, so the loop must end here, after its identity was recorded.
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  return f;
}

// When the lookup fails or exceeds its bound, the result has a path normalized as text and no
// identities, so comparisons rest on the path alone.
FolderAt folder_within_bound(std::string absolute) {
  auto at = roots::call(
      absolute, [p = absolute]() -> AppResult<FolderAt> { return folder_at(p); }, roots::kLookupBound);
  if (at) return std::move(*at);
  FolderAt f;
  f.real = config::normalize_path(absolute);
  f.path = std::move(absolute);
  return f;
}

bool same_folder(const FolderAt& a, const FolderAt& b) {
  // Identities decide when both are known, so two paths to one folder match; otherwise the real
  // paths must be equal.
  if (a.id() && b.id()) return a.id()->same_folder(*b.id());
  return a.real == b.real;
}

bool lies_in(const FolderAt& inner, const FolderAt& outer) {
  if (path_within(inner.real, outer.real)) return true;
  const platform::FolderIdentity* o = outer.id();
  if (!o) return false;
  // Finds outer among the inner folder and its parents, even where the paths' text does not show
  // it.
  return std::any_of(inner.up.begin(), inner.up.end(), [&](const platform::FolderIdentity& i) { return i.same_folder(*o); });
}

std::string vault_key(std::string_view location) {
  if (location.starts_with("s3://")) {
    auto s3 = store::backend::parse_s3_location(location.substr(5));
    // A location that cannot be parsed is its own key and so matches only the same text.
    if (!s3) return std::string(location);
    std::string_view prefix = s3->prefix;
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // Newlines keep the fields apart. Slashes around the prefix do not count, but a different
    // region makes a different key.
    return "s3\n" + (s3->endpoint ? endpoint_key(*s3->endpoint) : std::string()) + "\n" + s3->bucket + "\n" +
           std::string(prefix) + "\n" + s3->region;
  }
  return "folder\n" + lower(engine::real_folder_path(folder_path_of(location)));
}

std::optional<FolderAt> vault_folder(std::string_view location) {
  if (location.starts_with("s3://")) return std::nullopt;
  std::string_view path = folder_path_of(location);
  if (path.empty()) return std::nullopt;
  // A relative path is taken from the current directory.
  return folder_at(std::filesystem::absolute(std::filesystem::path(std::string(path))).lexically_normal().string());
}

bool same_vault(std::string_view a, std::string_view b) {
  if (a.starts_with("s3://") != b.starts_with("s3://")) return false;
  if (vault_key(a) == vault_key(b)) return true;
  auto fa = vault_folder(a), fb = vault_folder(b);
  // Catches one folder reached by two paths. Both identities are required, since the paths alone
  // were already compared through the keys; bucket locations have no folder and end as different.
  return fa && fb && fa->id() && fb->id() && same_folder(*fa, *fb);
}

}  // namespace kr::commands
