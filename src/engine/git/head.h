// A repository's branch, head commit and busy state, read from git's own
// files without starting git (git is asked only when a ref cannot be found).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::engine::git {

struct HeadState {
  std::optional<std::string> branch;  // the name under refs/heads/ (may be empty); none when detached
  std::optional<std::string> head;    // the commit HEAD resolves to
  std::optional<std::string> busy;    // why git is busy here, from the first marker found

  friend bool operator==(const HeadState&, const HeadState&) = default;
};

struct BusyMarker {
  std::string_view entry;
  std::string_view reason;
};

// Checked in this order inside the git directory.
inline constexpr BusyMarker BUSY_MARKERS[] = {
    {"index.lock", "git is working in this repository"},
    {"MERGE_HEAD", "a merge is in progress"},
    {"rebase-merge", "a rebase is in progress"},
    {"rebase-apply", "a rebase is in progress"},
    {"CHERRY_PICK_HEAD", "a cherry-pick is in progress"},
    {"REVERT_HEAD", "a revert is in progress"},
    {"BISECT_LOG", "a bisect is in progress"},
};

// The git directory of the repository whose working directory is dir: dir's
// ".git" folder, or the one its ".git" file names. None when there is none,
// and when it is synced data: a git directory that lies in one of the synced
// folders but in no real ".git" folder there (a submodule's or a linked
// worktree's lies inside its repository's) may have been written by another
// computer, and its configuration would choose the programs git runs. The
// synced folders are synced_folders() and `also`.
std::optional<std::string> git_dir_of(const std::string& dir, std::string_view also = {});

// None when dir holds no readable repository (no .git, an unreadable or
// malformed .git file, no readable HEAD) or no repository of its own
// (git_dir_of, with the synced folder's root as `synced_root`).
std::optional<HeadState> head(const std::string& dir, const std::string& synced_root = {});

// Follows a ref through loose files (common directory first, then the git
// directory) and packed-refs, through at most 5 symbolic steps.
std::optional<std::string> resolve_ref(const std::string& git_dir, const std::string& common_dir,
                                       std::string_view ref, int depth = 0);

}  // namespace kr::engine::git
