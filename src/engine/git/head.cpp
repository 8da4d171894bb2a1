/*
 * Reads a repository's branch, commit and busy state from the files in its git folder.
 * git_dir_of() finds that folder and refuses one in synced data; head() then looks for busy
 * markers, reads HEAD and hands a symbolic one to resolve_ref(), which tries loose ref files
 * before packed-refs. A git child is started only when HEAD names a ref that these files do not
 * resolve. Failures come back as an empty optional, without a reason.
 */
#include "engine/git/head.h"

#include <algorithm>
#include <vector>

#include "common/git_name.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/git/git.h"
#include "engine/git/names.h"
#include "engine/git/synced.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "scan/path_text.h"

namespace kr::engine::git {

namespace {

// Only regular files are read: opening a FIFO put in place of HEAD or a ref
// would wait for a writer forever.
std::optional<std::string> read_text(const std::string& path) {
  platform::PathKind kind = platform::PathKind::Missing;
  if (platform::path_kind(path, kind) || kind != platform::PathKind::File) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (platform::read_file(path, bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// An absolute path replaces the base, as in the ".git" file of a linked worktree; a relative one
// such as "../.git/modules/sub" is taken from base.
std::string join(const std::string& base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  return base + "/" + std::string(rel);
}

// A folder counts too, since a marker such as rebase-merge is one. A failed look-up counts as
// absent.
bool exists(const std::string& path) {
  platform::PathKind kind = platform::PathKind::Missing;
  return !platform::path_kind(path, kind) && kind != platform::PathKind::Missing;
}

// A ref name read from a file is joined to folder paths: one that could leave
// the git folders is not followed.
bool joinable_ref(std::string_view ref) {
  if (ref.empty() || ref.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t end = ref.find('/', start);
    std::string_view part = ref.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part comes from "a//b" or a trailing slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> resolve_ref(const std::string& git_dir, const std::string& common_dir,
                                       std::string_view ref, int depth) {
  // Callers start at 0, so at most five refs are followed and a circle of symbolic refs ends here.
  if (depth >= 5) return std::nullopt;
  if (joinable_ref(ref)) {
    // A linked worktree shares its branches through the common folder and keeps a few refs in its
    // own. Text that is neither a symbolic ref nor an id falls through to the next place.
    for (const std::string* base : {&common_dir, &git_dir}) {
      auto text = read_text(*base + "/" + std::string(ref));
      if (!text) continue;
      std::string_view t = trim_space(*text);
      if (t.size() > 3 && t.starts_with("ref:")) return resolve_ref(git_dir, common_dir, trim_space(t.substr(4)), depth + 1);
      if (is_object_id(t)) return std::string(t);
    }
  }
  // A name that was not joinable is still looked up here, where it is only compared as text and
  // never becomes a path.
  auto packed = read_text(common_dir + "/packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a line feed leaves rest empty, which ends the loop.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    // The whole name must match, so "refs/heads/main" does not find "refs/heads/main2". The header
    // line fails this test, and a "^" line has no blank and was skipped above.
    if (line.substr(blank + 1) == ref && is_object_id(line.substr(0, blank))) return std::string(line.substr(0, blank));
  }
  return std::nullopt;
}

// The caller's also counts as one more synced folder for this call; an empty one adds nothing.
std::optional<std::string> git_dir_of(const std::string& dir, std::string_view also) {
  std::string dotgit = dir + "/.git";
  platform::PathKind kind = platform::PathKind::Missing;
  if (platform::path_kind(dotgit, kind) || kind == platform::PathKind::Missing) return std::nullopt;
  std::string git_dir;
  if (kind == platform::PathKind::Folder) {
    git_dir = dotgit;
  } else {
    auto text = read_text(dotgit);
    if (!text || text->size() < 7 || !text->starts_with("gitdir:")) return std::nullopt;
    git_dir = join(dir, trim_space(std::string_view(*text).substr(7)));
  }
  // A ".git" folder too: it may be a link into synced data.
  std::vector<std::string> roots = synced_folders();
  if (!also.empty()) roots.emplace_back(also);
  // The path is resolved before the comparison, so a link or ".." cannot hide where the folder
  // lies.
  if (!platform::real_path(git_dir) || is_synced_data(roots, git_dir)) return std::nullopt;
  return git_dir;
}

std::optional<HeadState> head(const std::string& dir, const std::string& synced_root) {
  auto found = git_dir_of(dir, synced_root);
  if (!found) return std::nullopt;
  const std::string& git_dir = *found;
  std::string common_dir = git_dir;
  // In a linked worktree this file leads to the main git folder, which holds the shared refs;
  // elsewhere both folders are the same.
  if (auto common = read_text(git_dir + "/commondir")) common_dir = join(git_dir, trim_space(*common));

  HeadState state;
  // The first marker found wins, so the order of the table decides: index.lock is reported ahead
  // of MERGE_HEAD.
  for (const auto& marker : BUSY_MARKERS) {
    if (exists(git_dir + "/" + std::string(marker.entry))) {
      state.busy = std::string(marker.reason);
      break;
    }
  }
  auto head_text = read_text(git_dir + "/HEAD");
  if (!head_text) return std::nullopt;
  std::string_view text = trim_space(*head_text);
  if (text.size() > 3 && text.starts_with("ref:")) {
    std::string_view ref = trim_space(text.substr(4));
    // "refs/heads/feature/x" gives "feature/x"; a HEAD that points to a tag leaves branch empty.
    if (ref.starts_with("refs/heads/")) state.branch = std::string(ref.substr(11));
    state.head = resolve_ref(git_dir, common_dir, ref, 0);
    if (!state.head) {
      // On a branch without commits git exits with an error here, and head stays empty while
      // branch is set.
      if (auto r = run(dir, {"rev-parse", "--verify", "-q", "HEAD"})) {
        std::string out = utf8_lossy(r->out);
        state.head = std::string(trim_space(out));
      }
    }
  } else if (is_object_id(text)) {
    state.head = std::string(text);
  }
  return state;
}

}  // namespace kr::engine::git
