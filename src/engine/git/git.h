// The engine's contact with the git executable: every child is built by
// command(), which decides what git may read and run, and runs in its own
// session with a time limit after which it is killed with its process group.
// Values from other computers are checked (names.h) and passed after
// "--end-of-options" or "--", so none can become an option.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process.h"

namespace kr::engine::git {

struct GitOutput {
  int status = 0;
  std::string out;
  std::string err;
};

struct GitError {
  std::string text;
  // git was not started: what it would read or run lies in a synced folder,
  // or the folder holds no repository of its own.
  bool not_run = false;
  const std::string& message() const { return text; }
};

template <class T>
using GitResult = std::expected<T, GitError>;

struct DiffEntry {
  std::string path;
  std::optional<std::string> old;
  std::optional<std::string> new_;
  bool special = false;  // a symbolic link or submodule on either side
};

// How long any git child may run; fetch has its own limit.
inline constexpr std::chrono::seconds kCommandTimeout{120};
inline constexpr std::chrono::seconds kFetchTimeout{120};

// The child for args in dir: "git" from the search path, the null device as
// input, and the one set of decisions on what git may read and run, since a
// synced folder may hold what another computer wrote:
// - dir must be a repository of its own (git_dir_of), else an error, and
//   git looks for the repository in dir only (GIT_CEILING_DIRECTORIES);
// - no hooks, no file system monitor and no "ext::" transport, by settings
//   on the command line, which win over every file: the engine's git works
//   in the background, and a person's hooks folder may lie in synced data;
// - no prompt, pager, editor or lazy fetch of missing objects;
// - the system and global configuration files are read only when they lie in
//   no synced folder (the person's own set-up elsewhere keeps its identity,
//   credentials, ssh command and safe directories): a global file that does
//   is left out (GIT_CONFIG_GLOBAL names the other global file, or the null
//   device), a system file that does is skipped (GIT_CONFIG_NOSYSTEM);
// - then git's own list of the files it reads for dir decides (one child per
//   repository, again only once a file it named, the repository's HEAD or
//   its ".git" changed, since includes may depend on the branch and the git
//   directory): a system or global scope that reads or includes a file in a
//   synced folder is left out, and a repository whose own configuration
//   does is refused;
// - the programs that the kept configuration names are held to the same
//   rule: a credential helper or signing program that lies in a synced
//   folder is not used, no password program runs (nobody is there to
//   answer), and a fetch starts ssh without any ssh configuration that lies
//   in a synced folder or includes a file there (ssh.h), or is not run.
GitResult<platform::ProcessSpec> command(const std::string& dir, std::vector<std::string> args);

// The environment that keeps git from the configuration files of this
// process's environment that lie in the synced folders (command()).
std::vector<std::pair<std::string, std::string>> config_files_env(const std::vector<std::string>& synced,
                                                                   const std::string& dir);

// Standard error as text: invalid UTF-8 replaced, white space trimmed.
std::string stderr_text(std::string_view err);

// Exit 0 gives the output; any other exit "git <subcommand>: <stderr>".
GitResult<GitOutput> run(const std::string& dir, std::vector<std::string> args);
GitResult<GitOutput> run_with_input(const std::string& dir, std::vector<std::string> args, std::string input);

bool object_exists(const std::string& dir, std::string_view object_id);
bool has_commit(const std::string& dir, std::string_view commit);
GitResult<bool> is_ancestor(const std::string& dir, std::string_view a, std::string_view b);
GitResult<bool> has_staged_changes(const std::string& dir);
GitResult<std::unordered_map<std::string, std::string>> tree_blobs(const std::string& dir, std::string_view commit);
GitResult<std::vector<DiffEntry>> diff_paths(const std::string& dir, std::string_view a, std::string_view b);
GitResult<std::vector<std::string>> hash_objects(const std::string& dir, const std::vector<std::string>& paths);
GitResult<void> fetch(const std::string& dir);

// Why a follow moved nothing: what it found when it looked again right
// before the move.
struct FollowStop {
  enum class Kind : uint8_t {
    Moved,   // HEAD no longer names the branch at the old commit
    Busy,    // git is at work here
    Staged,  // something is staged
  };
  Kind kind = Kind::Moved;
  std::string busy;  // Busy: the marker's reason
  bool operator==(const FollowStop&) const = default;
};

// Moves branch from old_commit to new_commit and brings paths (repository-
// relative) to new_commit's state in the working tree, then the index to
// new_commit. First it looks again: HEAD must name branch at old_commit, git
// must be idle and nothing staged, else it returns why and changes nothing
// (git also refuses to move a branch that no longer points at old_commit).
// A failure after the move puts the branch, the paths and the index back,
// with the reflog message "Kestrune: undo".
GitResult<std::optional<FollowStop>> follow(const std::string& dir, std::string_view branch,
                                            std::string_view old_commit, std::string_view new_commit,
                                            std::string_view message, const std::vector<std::string>& paths);

// The reflog message of a follow.
std::string follow_message(std::string_view device_name);

// The parsers of git's NUL-separated output, on their own for tests.
std::unordered_map<std::string, std::string> parse_tree_blobs(std::string_view out);
std::vector<DiffEntry> parse_diff_paths(std::string_view out);

}  // namespace kr::engine::git
