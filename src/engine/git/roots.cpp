/*
 * Finds the repository that encloses a folder-relative path, and keeps each state read until the
 * cache is cleared.
 */
#include "engine/git/roots.h"

namespace kr::engine::git {

std::optional<std::string> repo_of(const std::set<std::string>& repo_roots, std::string_view path) {
  // For "a/b/c.txt" this tries "a/b", then "a"; a slash at 0 must end the loop, since cut - 1
  // would wrap round.
  for (size_t cut = path.rfind('/'); cut != std::string_view::npos; cut = cut == 0 ? std::string_view::npos : path.rfind('/', cut - 1)) {
    auto it = repo_roots.find(std::string(path.substr(0, cut)));
    if (it != repo_roots.end()) return *it;
  }
  if (repo_roots.contains("")) return std::string();
  return std::nullopt;
}

std::string repo_dir(const std::string& root, std::string_view key) {
  if (key.empty()) return root;
  return root + "/" + std::string(key);
}

std::optional<HeadState> HeadCache::state(const std::string& root, const std::string& key) {
  // The key alone is looked up, so one cache must serve one root between clears.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto s = head(repo_dir(root, key), root);
  cache_.emplace(key, s);
  return s;
}

}  // namespace kr::engine::git
