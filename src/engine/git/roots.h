// Which repository of the synced folder a path belongs to, and the per-pass
// cache of repository states.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/git/head.h"

namespace kr::engine::git {

// The nearest enclosing repository key of a folder-relative path (the path
// itself is never one); "" for the folder root when it is a repository.
// Keys compare byte for byte.
std::optional<std::string> repo_of(const std::set<std::string>& repo_roots, std::string_view path);

// The working directory of a repository key.
std::string repo_dir(const std::string& root, std::string_view key);

// Repository states read at most once per pass: cleared at the start of each
// pass that reads them; an absent reading stays absent until then.
class HeadCache {
 public:
  std::optional<HeadState> state(const std::string& root, const std::string& key);
  void clear() { cache_.clear(); }

 private:
  std::unordered_map<std::string, std::optional<HeadState>> cache_;
};

}  // namespace kr::engine::git
