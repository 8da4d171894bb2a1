/*
 * Keeps the list of synced folders and answers whether a path lies in one. The list joins what a
 * registered source returns with the roots claimed by living SyncedFolderClaim objects, both
 * behind one mutex. A question compares each form of the path, as written and with links resolved,
 * against each form of a folder, and then exempts what lies in a real .git folder below it.
 */
#include "engine/git/synced.h"

#include <algorithm>
#include <mutex>

#include "common/git_name.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "scan/path_text.h"

namespace kr::engine::git {

namespace {

struct Registry {
  std::mutex mu;
  std::function<std::vector<std::string>()> source;
  std::vector<std::string> claimed;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The path as given and as its links resolve, both normalised.
std::vector<std::string> forms(const std::string& path) {
  std::vector<std::string> out{path};
  if (auto real = platform::real_path(path); real && !real->empty()) {
    std::string r = scan::normalize_path(*real);
    if (r != path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

void set_synced_folders(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(registry().mu);
  registry().source = std::move(source);
}

SyncedFolderClaim::SyncedFolderClaim(std::string root) : root_(std::move(root)) {
  std::lock_guard lock(registry().mu);
  registry().claimed.push_back(root_);
}

SyncedFolderClaim::~SyncedFolderClaim() {
  std::lock_guard lock(registry().mu);
  auto& claimed = registry().claimed;
  // One entry goes per claim, so a root claimed twice stays listed until both claims are gone.
  if (auto it = std::find(claimed.begin(), claimed.end(), root_); it != claimed.end()) claimed.erase(it);
}

std::vector<std::string> synced_folders() {
  std::function<std::vector<std::string>()> source;
  std::vector<std::string> out;
  {
    std::lock_guard lock(registry().mu);
    source = registry().source;
    out = registry().claimed;
  }
  // Asked outside the lock: the source may read a file.
  if (source)
    for (std::string& f : source()) out.push_back(std::move(f));
  return out;
}

namespace {

// Each form of path that lies in a form of one of the folders, with that
// folder's form.
template <class Visit>
bool any_inside(const std::vector<std::string>& folders, std::string_view path, std::string_view base, Visit visit) {
  if (folders.empty() || path.empty()) return false;
  const std::vector<std::string> paths = forms(scan::absolute_path(path, base));
  for (const std::string& folder : folders) {
    // A relative folder has no fixed place and is passed over; the base applies to the path alone.
    if (folder.empty() || folder.front() != '/') continue;
    for (const std::string& f : forms(scan::normalize_path(folder)))
      for (const std::string& p : paths)
        if (scan::starts_with_path(p, f) && visit(p, f)) return true;
  }
  return false;
}

bool through_git_folder(const std::string& path, const std::string& folder) {
  std::vector<std::string_view> below = scan::components(path);
  // Only the components after the folder are walked, so a .git above the synced folder exempts
  // nothing. The path must lie in folder, as any_inside ensures, or the erase would run past the
  // end.
  below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(scan::components(folder).size()));
  std::string prefix = folder;
  for (std::string_view c : below) {
    prefix = scan::join(prefix, c);
    if (!is_git_name(c)) continue;
    platform::PathKind kind = platform::PathKind::Missing;
    // A .git file, as a linked worktree has, counts as synced data; only a folder exempts what it
    // holds.
    if (!platform::path_kind(prefix, kind) && kind == platform::PathKind::Folder) return true;
  }
  return false;
}

}  // namespace

bool is_synced_data(const std::vector<std::string>& folders, std::string_view path, std::string_view base) {
  return any_inside(folders, path, base,
                    [](const std::string& p, const std::string& f) { return !through_git_folder(p, f); });
}

}  // namespace kr::engine::git
