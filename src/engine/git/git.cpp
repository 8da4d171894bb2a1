/*
 * Runs git as a child process in a repository's folder and parses what it prints. command builds
 * the process: it fixes the environment and settings, asks git which configuration it would read,
 * and leaves out or refuses what lies in synced folders. start runs the result, and finish turns
 * timeouts and nonzero exits into errors. What git answered is kept per folder under a mutex and
 * used again while its key and file stamps agree. follow joins several runs to move a branch, its
 * files and the index together, and tries to undo them when one fails.
 */
#include "engine/git/git.h"


#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "common/utf8.h"
#include "engine/git/head.h"
#include "engine/git/names.h"
#include "engine/git/config_files.h"
#include "engine/git/ssh.h"
#include "engine/git/synced.h"
#include "platform/dir.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "scan/path_text.h"

namespace kr::engine::git {

namespace {

GitError start_error(const std::error_code& ec) { return GitError{ec.message()}; }

// Every git child starts here.
GitResult<platform::ProcessResult> start(GitResult<platform::ProcessSpec> spec) {
  // A refusal from command passes through as the error, so callers can nest command inside start
  // and check the result once.
  if (!spec) return std::unexpected(spec.error());
  auto r = platform::run_process(*spec);
  if (!r) return std::unexpected(start_error(r.error()));
  return std::move(*r);
}

GitResult<GitOutput> finish(const std::string& sub, GitResult<platform::ProcessResult> r) {
  if (!r) return std::unexpected(r.error());
  // Looked at before the exit code, so that a child that ran out of time is reported as such
  // whatever code it left. The text can name kCommandTimeout because run and run_with_input keep
  // the timeout that command sets.
  if (r->timed_out) return std::unexpected(GitError{"git " + sub + ": timed out after " + std::to_string(kCommandTimeout.count()) + " s"});
  if (r->exit_code != 0) return std::unexpected(GitError{"git " + sub + ": " + stderr_text(r->err)});
  return GitOutput{r->exit_code, std::move(r->out), std::move(r->err)};
}

GitError bad_id(std::string_view id) { return GitError{"not a valid commit id: " + quoted(id)}; }

// Exit 0 and 1 answer a yes-or-no question; anything else is an error.
GitResult<bool> question(const std::string& dir, std::vector<std::string> args, const char* name, bool on_zero) {
  // This does not go through finish, which would turn exit 1 into an error. on_zero is the answer
  // that exit 0 stands for: is_ancestor passes true, has_staged_changes false, because "git diff
  // --quiet" exits with 1 when there are differences.
  auto r = start(command(dir, std::move(args)));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return std::unexpected(GitError{std::string("git ") + name + ": timed out after " + std::to_string(kCommandTimeout.count()) + " s"});
  if (r->exit_code == 0) return on_zero;
  if (r->exit_code == 1) return !on_zero;
  return std::unexpected(GitError{std::string("git ") + name + ": " + stderr_text(r->err)});
}

// diff_paths compares two commits, and there git writes an id of zeros for the side on which the
// path does not exist.
bool all_zero(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// In git's modes 160000 is a submodule and 120000 a symbolic link; ordinary files begin with 100.
bool special_mode(std::string_view mode) {
  return mode.size() >= 3 && (mode.starts_with("160") || mode.starts_with("120"));
}

std::string absolute(std::string_view path, std::string_view base) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return scan::join(base, path);
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A child's environment names each variable once: a second entry would be
// passed on beside the first and lose to it.
void set_env(platform::ProcessSpec& spec, const std::string& name, const std::string& value) {
  for (auto& [k, v] : spec.env)
    if (k == name) {
      v = value;
      return;
    }
  spec.env.emplace_back(name, value);
}

// Where git 2.x looks first: GIT_CONFIG_GLOBAL alone when set, else the XDG
// file and ~/.gitconfig; GIT_CONFIG_SYSTEM, else /etc/gitconfig. A relative
// name is taken from the child's working directory.
struct ConfigFiles {
  // One name when GIT_CONFIG_GLOBAL is set, otherwise none to two, the XDG file first.
  std::vector<std::string> global;
  bool named = false;  // by GIT_CONFIG_GLOBAL
  std::string system;
};

ConfigFiles config_files(const std::string& dir) {
  using platform::env_value;
  ConfigFiles files;
  if (auto g = env_value("GIT_CONFIG_GLOBAL")) {
    files.named = true;
    files.global.push_back(absolute(*g, dir));
  } else {
    auto home = env_value("HOME");
    auto xdg = env_value("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset, as it does for git, so ~/.config is used then.
    if (xdg && !xdg->empty()) files.global.push_back(absolute(*xdg + "/git/config", dir));
    else if (home) files.global.push_back(absolute(*home + "/.config/git/config", dir));
    if (home) files.global.push_back(absolute(*home + "/.gitconfig", dir));
  }
  files.system = absolute(env_value("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"), dir);
  return files;
}

// What the configuration git reads makes of a child: the variables that
// leave scopes out, the settings that leave out the programs it names in
// synced folders, and the ssh command it names.
struct Reads {
  // Laid over the child's environment with set_env, replacing entries of the same name.
  EnvList env;
  // Pairs of "-c" and a setting; they must stand before the subcommand, where git takes its
  // general options.
  std::vector<std::string> args;
  // The last core.sshCommand among the scopes that are still read; used for fetch and ls-remote.
  std::optional<std::string> ssh_command;
};

// The files git named for a repository and what they made of it, good while
// each of them keeps its stamp and nothing else that chose them changed.
struct ReadsVerdict {
  // What reads_key gave at the time of the probe; any difference voids the verdict.
  std::string key;
  std::vector<std::pair<std::string, platform::FileStamp>> files;
  // An error is kept as well, so a refused repository is not probed again until something that led
  // to the refusal changes.
  GitResult<Reads> outcome;
};

// The program a helper setting starts: its first word, "~/" from the home;
// a credential helper's bare name is git-credential-<name> on PATH.
std::optional<std::string> helper_program(std::string_view value, bool credential) {
  size_t b = value.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  value.remove_prefix(b);
  // In a credential helper "!" starts a shell command. Its first word is then taken as the
  // program, without the git-credential- prefix.
  bool shell = credential && value.starts_with('!');
  if (shell) value.remove_prefix(1);
  std::string word(value.substr(0, value.find_first_of(" \t")));
  // With HOME at /home/a, "~/bin/h" becomes "/home/a/bin/h": substr(1) drops the tilde and keeps
  // the slash.
  if (word.starts_with("~/")) word = platform::env_value("HOME").value_or("") + word.substr(1);
  // "store" becomes "git-credential-store"; a word with a slash is a path already and stays as it
  // is.
  if (credential && !shell && word.find('/') == std::string::npos) word = "git-credential-" + word;
  return platform::find_program(word);
}

// What git starts by default for each signing program setting.
std::optional<std::string_view> signing_default(std::string_view key) {
  if (key == "gpg.program" || key == "gpg.openpgp.program") return "gpg";
  if (key == "gpg.x509.program") return "gpgsm";
  if (key == "gpg.ssh.program") return "ssh-keygen";
  return std::nullopt;
}

bool credential_helper_key(std::string_view key) {
  // A URL can have helpers of its own, as credential.<url>.helper. Each such key is collected as a
  // list of its own.
  return key == "credential.helper" || (key.starts_with("credential.") && key.ends_with(".helper"));
}

// Settings on the command line come after every file: a credential helper
// list is emptied and given back its helpers that lie in no synced folder,
// and a signing program in one is replaced by git's default.
void leave_out_programs(Reads& reads, const std::vector<ConfigEntry>& entries, const std::vector<std::string>& synced,
                        const std::string& dir, bool system_out, bool global_out) {
  // Holds the keys in the order first seen, which the unordered map would lose.
  std::vector<std::string> helper_keys;
  std::unordered_map<std::string, std::vector<std::pair<std::string, bool>>> helpers;  // key: (value, synced)
  for (const ConfigEntry& e : entries) {
    // A scope about to be left out has no say: git will not read its settings, and giving its
    // helpers back with "-c" would bring them in again.
    if ((system_out && e.scope == "system") || (global_out && e.scope == "global")) continue;
    if (e.key == "core.sshcommand") {
      // A later entry overwrites an earlier one, as the last value wins in git.
      reads.ssh_command = e.value;
    } else if (credential_helper_key(e.key)) {
      if (!helpers.contains(e.key)) helper_keys.push_back(e.key);
      // An empty value is git's way to reset the helper list. It starts no program, but it is kept
      // in its place so that the reset is repeated if the list is written out again.
      auto program = e.value.empty() ? std::nullopt : helper_program(e.value, true);
      helpers[e.key].emplace_back(e.value, program && is_synced_data(synced, *program, dir));
    } else if (auto fallback = signing_default(e.key)) {
      auto program = helper_program(e.value, false);
      if (program && is_synced_data(synced, *program, dir)) {
        reads.args.push_back("-c");
        reads.args.push_back(e.key + "=" + std::string(*fallback));
      }
    }
  }
  for (const std::string& key : helper_keys) {
    const auto& list = helpers[key];
    // A list without a helper in a synced folder is left to the files, so nothing is added for it.
    if (std::none_of(list.begin(), list.end(), [](const auto& h) { return h.second; })) continue;
    reads.args.push_back("-c");
    // The empty value clears what the files gave, since helpers add up instead of replacing each
    // other. With helpers A, B and C, and B in a synced folder, the settings become "key=",
    // "key=A" and "key=C".
    reads.args.push_back(key + "=");
    for (const auto& [value, in_synced] : list) {
      if (in_synced) continue;
      reads.args.push_back("-c");
      reads.args.push_back(key + "=" + value);
    }
  }
}

struct Verdicts {
  // Guards by_dir. Two threads may both find no verdict for a folder and both probe it; the later
  // one to finish replaces the other's entry.
  std::mutex mu;
  // Keyed by the folder as the caller wrote it, so two spellings of one folder have an entry each.
  std::unordered_map<std::string, ReadsVerdict> by_dir;
};

Verdicts& verdicts() {
  static Verdicts v;
  return v;
}

// What chooses the files git reads, besides the files themselves.
std::string reads_key(const platform::ProcessSpec& base, const std::vector<std::string>& synced) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += part;
    // The NUL after each part keeps the borders: "ab" with "c" gives another key than "a" with
    // "bc".
    key += '\0';
  };
  for (const auto& [k, v] : base.env) {
    add(k);
    add(v);
  }
  // An unset variable goes in as the byte 1, which keeps it apart from one that is set to nothing.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                           "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"})
    add(platform::env_value(name).value_or("\x01"));
  uint64_t count = 0;
  // Git takes settings from numbered variables too, GIT_CONFIG_KEY_0 with GIT_CONFIG_VALUE_0 and
  // so on up to this count, so their contents belong in the key. Text that is no number counts as
  // 0.
  if (auto c = platform::env_value("GIT_CONFIG_COUNT")) count = std::strtoull(c->c_str(), nullptr, 10);
  for (uint64_t i = 0; i < count && i < 1000; ++i)
    for (const char* part : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"})
      add(platform::env_value((part + std::to_string(i)).c_str()).value_or("\x01"));
  add("");
  // The verdict depends on which folders are synced, so adding or removing one must lead to a new
  // probe.
  for (const std::string& f : synced) add(f);
  return key;
}

bool still_good(const ReadsVerdict& v, const std::string& key) {
  // The key comes first because comparing it needs no file access.
  if (v.key != key) return false;
  for (const auto& [path, stamp] : v.files)
    if (platform::file_stamp(path) != stamp) return false;
  return true;
}

// Includes reach files that no variable names: git lists every file it reads
// for dir and every include's target, and a scope that reads or includes a
// file in a synced folder is left out (the system and global ones), or git is
// not run at all (the repository's own).
GitResult<Reads> leave_out_reads(const platform::ProcessSpec& base, const std::vector<std::string>& synced,
                                 const std::string& dir, const std::string& git_dir,
                                 const std::vector<std::string>& candidates) {
  const std::string key = reads_key(base, synced);
  {
    // The lock covers the lookup and the stamps that still_good takes, and is let go before the
    // probe, so a slow git in one folder does not hold up calls for others.
    std::lock_guard lock(verdicts().mu);
    auto it = verdicts().by_dir.find(dir);
    if (it != verdicts().by_dir.end() && still_good(it->second, key)) return it->second.outcome;
  }
  ReadsVerdict v;
  v.key = key;
  // Stamped before git looks, so that a change while it looks is seen next time.
  std::vector<std::string> watched = candidates;
  // "onbranch:" follows HEAD, "gitdir:" the ".git" file that leads to
  // git_dir (a ".git" folder is git_dir itself).
  for (const char* name : {"/config", "/config.worktree", "/commondir", "/HEAD"}) watched.push_back(git_dir + name);
  const std::string dot_git = scan::join(dir, ".git");
  platform::PathKind kind = platform::PathKind::Missing;
  // kind starts as Missing, and a failed look counts like anything that is not a folder: the path
  // is stamped.
  if (platform::path_kind(dot_git, kind) || kind != platform::PathKind::Folder) watched.push_back(dot_git);
  for (const std::string& f : watched) v.files.emplace_back(f, platform::file_stamp(f));
  watched.clear();
  // The probe has the same environment, folder and "-c" settings as the command to come, so git
  // lists what that command would read. A difference between the two would make the verdict
  // worthless.
  platform::ProcessSpec probe = base;
  for (const char* a : kConfigListing) probe.argv.emplace_back(a);
  auto r = platform::run_process(probe);
  // Without a listing nothing is known about the files, so the failure becomes the outcome and
  // command returns no process to run.
  if (!r || r->timed_out || r->exit_code != 0) {
    v.outcome = std::unexpected(GitError{"git config: " + (r ? stderr_text(r->err) : r.error().message())});
  } else {
    Reads reads;
    EnvList& env = reads.env;
    bool system = false, global = false;
    for (const ConfigRead& read : parse_config_reads(r->out, dir, platform::env_value("HOME"))) {
      // Watched before it is judged: a file outside the synced folders, or an include's target
      // that does not exist yet, can change what git reads later.
      if (read.file) watched.push_back(*read.file);
      // An entry without a file does not stop here; it goes on to be left out or refused like a
      // synced one.
      if (read.file && !is_synced_data(synced, *read.file, dir)) continue;
      std::string what = read.file ? quoted(*read.file) : "a file of another user's home";
      if (read.scope == "system") {
        system = true;
      } else if (read.scope == "global") {
        global = true;
      } else {
        v.outcome = std::unexpected(GitError{"git is not run in " + quoted(dir) + ": its configuration reads " + what +
                                             ", which lies in a synced folder", true});
        // One such file settles the outcome. The files met up to here are in watched, so the
        // refusal lasts only while they keep their stamps.
        break;
      }
    }
    if (system) env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    // The variable replaces both default global files, and /dev/null reads as an empty one, so the
    // whole scope drops out even if just one of its files was the reason.
    if (global) env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    // Needs both flags final, since it passes over the settings of scopes that are left out; hence
    // after the loop.
    leave_out_programs(reads, parse_config_entries(r->out), synced, dir, system, global);
    // outcome starts out holding a value, so it is an error here only if the loop refused, and
    // that error must not be overwritten.
    if (v.outcome) v.outcome = std::move(reads);
  }
  // A file stamped both before and after the probe has two entries. If it changed in between, they
  // cannot both match later, and the next call probes again.
  for (const std::string& f : watched) v.files.emplace_back(f, platform::file_stamp(f));
  std::lock_guard lock(verdicts().mu);
  // Losing the table costs one more probe for each folder and nothing else, so it is emptied whole
  // instead of tracking which entry is oldest.
  if (verdicts().by_dir.size() >= 256) verdicts().by_dir.clear();
  // Copied first, because v is moved into the table and, once the lock is released, another thread
  // may replace the entry.
  auto outcome = v.outcome;
  verdicts().by_dir.insert_or_assign(dir, std::move(v));
  return outcome;
}

}  // namespace

// Leaves out synced files by the names that variables and defaults give, before any git runs;
// leave_out_reads later finds those reached through includes. If ~/.gitconfig lies in a synced
// folder and ~/.config/git/config does not, GIT_CONFIG_GLOBAL names the latter and git no longer
// reads the former.
std::vector<std::pair<std::string, std::string>> config_files_env(const std::vector<std::string>& synced,
                                                                   const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> env;
  const ConfigFiles files = config_files(dir);
  std::vector<std::string> kept;
  bool left_out = false;
  for (const std::string& f : files.global) {
    if (is_synced_data(synced, f)) left_out = true;
    else kept.push_back(f);
  }
  // The variable holds a single file. At least one of at most two names was left out, so kept has
  // one name at most and front drops none.
  if (left_out) env.emplace_back("GIT_CONFIG_GLOBAL", files.named || kept.empty() ? "/dev/null" : kept.front());
  if (is_synced_data(synced, files.system)) env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  return env;
}

// The order matters: the folder must hold its own repository, the named configuration files are
// dropped next, the probe then looks through what is left, and the ssh command is settled from its
// answer. The caller's arguments go last, behind the "-c" settings.
GitResult<platform::ProcessSpec> command(const std::string& dir, std::vector<std::string> args) {
  // Without a repository here, git would search the parent folders and could act on one that
  // encloses dir.
  auto git_dir = git_dir_of(dir);
  if (!git_dir)
    return std::unexpected(GitError{"git is not run in " + quoted(dir) + ": it holds no repository of its own", true});
  // The subcommand has to be the first argument: with an option in front of it, a fetch would not
  // be recognised and would run without the ssh settings.
  const bool remote = !args.empty() && (args.front() == "fetch" || args.front() == "ls-remote");
  const std::vector<std::string> synced = synced_folders();
  platform::ProcessSpec spec;
  // Hooks, a file system monitor and "ext::" remotes are ways for a repository to have git start
  // programs. Settings on the command line outrank those in files, so the repository cannot turn
  // them on again.
  spec.argv = {"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never"};
  // No one sits at the child's terminal, so the prompt settings make a missing password an error
  // instead of a wait until the timeout. LC_ALL keeps messages untranslated, GIT_OPTIONAL_LOCKS
  // keeps reading commands from taking the index lock just to refresh it, and GIT_NO_LAZY_FETCH
  // keeps a partial clone from going to the network for a missing object.
  spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"},
              {"GIT_PAGER", "cat"}, {"GIT_EDITOR", ":"}, {"GIT_NO_LAZY_FETCH", "1"},
              {"GIT_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"}};
  if (auto real = platform::real_path(dir)) {
    auto parent = scan::parent_of(scan::normalize_path(*real));
    // The ceiling stops git's search for a repository at dir. The variable is a list separated by
    // colons, so a parent with a colon in its name would be read as two folders and is not passed.
    if (parent && parent->find(':') == std::string::npos) spec.env.emplace_back("GIT_CEILING_DIRECTORIES", *parent);
  }
  // Has to come before leave_out_reads, whose probe runs with this environment: a file dropped
  // here is not listed there and cannot cause a refusal.
  for (auto& [name, value] : config_files_env(synced, dir)) set_env(spec, name, value);
  spec.cwd = dir;
  spec.timeout = kCommandTimeout;
  const ConfigFiles files = config_files(dir);
  // These are the names as first chosen, including those just left out. They are only stamped, so
  // that a change to one leads to a new probe.
  std::vector<std::string> candidates = files.global;
  candidates.push_back(files.system);
  auto left_out = leave_out_reads(spec, synced, dir, *git_dir, candidates);
  if (!left_out) return std::unexpected(left_out.error());
  // config_files_env may have set the same variable already. If the file it kept includes a synced
  // one, GIT_CONFIG_GLOBAL changes here from that file to /dev/null.
  for (auto& [name, value] : left_out->env) set_env(spec, name, value);
  for (const std::string& a : left_out->args) spec.argv.push_back(a);
  if (remote) {
    // Comes after the probe, which tells the core.sshCommand that git would use.
    auto ssh = ssh_env(synced, left_out->ssh_command, dir);
    if (!ssh) return std::unexpected(GitError{ssh.error().text, true});
    for (auto& [name, value] : *ssh) set_env(spec, name, value);
  }
  for (auto& a : args) spec.argv.push_back(std::move(a));
  return spec;
}

// A child may print any bytes, so they are made valid text first. trim_space returns a view into
// the temporary string, so the copy must be made within the same expression.
std::string stderr_text(std::string_view err) { return std::string(trim_space(utf8_lossy(err))); }

GitResult<GitOutput> run(const std::string& dir, std::vector<std::string> args) {
  // Taken before args is moved away; finish needs it for its error text.
  std::string sub = args.empty() ? "" : args.front();
  return finish(sub, start(command(dir, std::move(args))));
}

GitResult<GitOutput> run_with_input(const std::string& dir, std::vector<std::string> args, std::string input) {
  std::string sub = args.empty() ? "" : args.front();
  auto spec = command(dir, std::move(args));
  // A refused spec has no input to set; start passes its error on.
  if (spec) spec->input = std::move(input);
  return finish(sub, start(std::move(spec)));
}

// False also covers an invalid id, a refused folder, a timeout and a git that failed, so it does
// not prove that the object is missing.
bool object_exists(const std::string& dir, std::string_view object_id) {
  if (!is_object_id(object_id)) return false;
  auto r = start(command(dir, {"cat-file", "-e", "--end-of-options", std::string(object_id)}));
  return r && !r->timed_out && r->exit_code == 0;
}

bool has_commit(const std::string& dir, std::string_view commit) {
  if (!is_object_id(commit)) return false;
  // The suffix makes git follow a tag to its commit and fail for a tree or blob, so an object that
  // exists but leads to no commit gives false.
  auto r = start(command(dir, {"cat-file", "-e", "--end-of-options", std::string(commit) + "^{commit}"}));
  return r && !r->timed_out && r->exit_code == 0;
}

// A commit counts as its own ancestor, so equal ids give true. An id that git does not know is an
// error here, not false.
GitResult<bool> is_ancestor(const std::string& dir, std::string_view a, std::string_view b) {
  if (!is_object_id(a)) return std::unexpected(bad_id(a));
  if (!is_object_id(b)) return std::unexpected(bad_id(b));
  return question(dir, {"merge-base", "--is-ancestor", "--end-of-options", std::string(a), std::string(b)},
                  "merge-base", true);
}

GitResult<bool> has_staged_changes(const std::string& dir) {
  // A staged submodule pointer and an intent-to-add entry are staged work
  // too, whatever the repository's settings say about submodules.
  return question(dir, {"diff", "--cached", "--quiet", "--ignore-submodules=none", "--ita-visible-in-index"}, "diff",
                  false);
}

// A record reads "100644 blob <id>", a tab and the path, and ends in NUL. Submodules have the type
// "commit" and are passed over; symbolic links are blobs and stay. Records of any other shape are
// skipped without an error.
std::unordered_map<std::string, std::string> parse_tree_blobs(std::string_view out) {
  std::unordered_map<std::string, std::string> blobs;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string record = utf8_lossy(out.substr(start, end - start));
    start = end + 1;
    // The first tab ends the metadata. Later ones belong to the path, which git leaves unquoted
    // with "-z".
    size_t tab = record.find('\t');
    if (record.empty() || tab == std::string::npos) continue;
    std::string_view meta = std::string_view(record).substr(0, tab);
    size_t b1 = meta.find(' ');
    if (b1 == std::string_view::npos) continue;
    size_t b2 = meta.find(' ', b1 + 1);
    if (b2 == std::string_view::npos || meta.substr(b1 + 1, b2 - b1 - 1) != "blob") continue;
    std::string_view id = meta.substr(b2 + 1);
    id = id.substr(0, id.find(' '));
    blobs.insert_or_assign(record.substr(tab + 1), std::string(id));
  }
  return blobs;
}

GitResult<std::unordered_map<std::string, std::string>> tree_blobs(const std::string& dir, std::string_view commit) {
  if (!is_object_id(commit)) return std::unexpected(bad_id(commit));
  auto r = run(dir, {"ls-tree", "-r", "-z", "--full-tree", "--end-of-options", std::string(commit)});
  if (!r) return std::unexpected(r.error());
  return parse_tree_blobs(r->out);
}

// A change takes two records, such as ":100644 100644 <old> <new> M" and then "a.txt". The pairing
// holds because diff_paths passes --no-renames: a rename would bring a second path and put every
// later pair out of step.
std::vector<DiffEntry> parse_diff_paths(std::string_view out) {
  std::vector<std::string_view> records;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) records.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::vector<DiffEntry> entries;
  for (size_t i = 0; i + 1 < records.size(); i += 2) {
    std::string meta = utf8_lossy(records[i]);
    std::string_view m = meta;
    size_t first = m.find_first_not_of(':');
    m = first == std::string_view::npos ? std::string_view{} : m.substr(first);
    std::vector<std::string_view> fields;
    size_t s = 0;
    while (true) {
      size_t b = m.find(' ', s);
      fields.push_back(m.substr(s, b == std::string_view::npos ? std::string_view::npos : b - s));
      if (b == std::string_view::npos) break;
      s = b + 1;
    }
    // The two modes and two ids are needed; the status letter after them is not used, as the ids
    // already tell an added path from a deleted one.
    if (fields.size() < 4) continue;
    DiffEntry e;
    // One side is enough: a file that became a symbolic link is special too.
    e.special = special_mode(fields[0]) || special_mode(fields[1]);
    // An added path keeps old as DiffEntry starts it, and a deleted one keeps new_ so.
    if (!all_zero(fields[2])) e.old = std::string(fields[2]);
    if (!all_zero(fields[3])) e.new_ = std::string(fields[3]);
    e.path = utf8_lossy(records[i + 1]);
    entries.push_back(std::move(e));
  }
  return entries;
}

GitResult<std::vector<DiffEntry>> diff_paths(const std::string& dir, std::string_view a, std::string_view b) {
  if (!is_object_id(a)) return std::unexpected(bad_id(a));
  if (!is_object_id(b)) return std::unexpected(bad_id(b));
  // Full ids are asked for, as shortened ones could not be compared with those from tree_blobs.
  // The closing "--" keeps git from taking a commit id for a file name.
  auto r = run(dir, {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", "--end-of-options", std::string(a),
                     std::string(b), "--"});
  if (!r) return std::unexpected(r.error());
  return parse_diff_paths(r->out);
}

// Ids and paths belong together by position alone: git answers each input line with one line, in
// order. One path that git cannot read fails the whole call.
GitResult<std::vector<std::string>> hash_objects(const std::string& dir, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  std::string input;
  for (const auto& p : paths) {
    // A path holding a line break would shift every id after it.
    if (p.find('\n') != std::string::npos)
      return std::unexpected(GitError{"git hash-object: path holds a line break: " + quoted(p)});
    input += p;
    input += '\n';
  }
  auto r = run_with_input(dir, {"hash-object", "--stdin-paths"}, std::move(input));
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> ids;
  std::string text = utf8_lossy(r->out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ids.push_back(std::move(line));
    start = end + 1;
  }
  return ids;
}

// Calls command and start itself instead of run, because the timeout and the handling of output
// are changed between the two.
GitResult<void> fetch(const std::string& dir) {
  auto spec = command(dir, {"fetch", "--quiet", "--no-tags", "--no-recurse-submodules", "--all"});
  if (spec) {
    spec->timeout = kFetchTimeout;
    // With the output discarded there is no text from git to pass on, hence the fixed messages
    // below.
    spec->discard_output = true;
  }
  auto r = start(std::move(spec));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return std::unexpected(GitError{"git fetch timed out"});
  if (r->exit_code != 0) return std::unexpected(GitError{"git fetch failed"});
  return {};
}

namespace {

// Writes paths as commit has them, deleting those it does not hold, and sets
// their index entries to match; the index's other entries stay.
GitResult<void> checkout_paths(const std::string& dir, const std::string& commit,
                               const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string input;
  for (const auto& p : paths) {
    input += ":(literal)";  // a name, never a pattern that could match others
    input += p;
    input += '\0';
  }
  // The paths go through standard input, where the length limit of a command line does not apply,
  // and end in NUL, so a name may hold a line break. --no-overlay is what makes git delete paths
  // that the commit lacks.
  auto r = run_with_input(dir, {"checkout", "-q", "--no-overlay", commit, "--pathspec-from-file=-",
                                "--pathspec-file-nul", "--"},
                          std::move(input));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Gives nullopt once branch, files and index stand at new_commit, and a FollowStop when the
// repository is not in the expected state, in which case nothing was changed. An error means that
// a check or a git call failed; after the branch has moved, it also means that an undo was tried.
GitResult<std::optional<FollowStop>> follow(const std::string& dir, std::string_view branch,
                                            std::string_view old_commit, std::string_view new_commit,
                                            std::string_view message, const std::vector<std::string>& paths) {
  if (!is_valid_branch_name(branch)) return std::unexpected(GitError{"not a valid branch name: " + quoted(branch)});
  if (!is_object_id(old_commit)) return std::unexpected(bad_id(old_commit));
  if (!is_object_id(new_commit)) return std::unexpected(bad_id(new_commit));
  // What was checked may have changed since: the person switched branches,
  // committed, started a rebase or staged something.
  auto here = head(dir);
  // Moved also stands for a HEAD that could not be read.
  if (!here || here->branch != branch || here->head != old_commit) return FollowStop{FollowStop::Kind::Moved, {}};
  if (here->busy) return FollowStop{FollowStop::Kind::Busy, *here->busy};
  // The reset further down fills the index anew, which would drop staged work, so this must be
  // known before anything moves.
  auto staged = has_staged_changes(dir);
  if (!staged) return std::unexpected(staged.error());
  if (*staged) return FollowStop{FollowStop::Kind::Staged, {}};

  std::string ref = "refs/heads/" + std::string(branch);
  std::string old_id(old_commit), new_id(new_commit);
  // Given old_id, update-ref moves the branch only if it still stands there. A commit made since
  // head was read makes this call fail instead of being passed over, and no file has been touched
  // by then.
  auto moved = run(dir, {"update-ref", "-m", std::string(message), "--end-of-options", ref, new_id, old_id});
  if (!moved) return std::unexpected(moved.error());
  // The paths first, while the index still holds the old entries of those
  // the new commit deletes; then the whole index.
  GitError failed;
  // The reset names no commit: HEAD follows the branch, which stands at new_id by now, so the
  // index is filled from there while files outside paths stay as they are on disk. It runs only if
  // the checkout succeeded.
  if (auto brought = checkout_paths(dir, new_id, paths); !brought) failed = brought.error();
  else if (auto reset = run(dir, {"reset", "-q", "--mixed"}); !reset) failed = reset.error();
  else return std::nullopt;
  // Best effort: the branch back, the paths as the old commit has them, and
  // the index with it.
  (void)run(dir, {"update-ref", "-m", "Kestrune: undo", "--end-of-options", ref, old_id, new_id});
  (void)checkout_paths(dir, old_id, paths);
  (void)run(dir, {"reset", "-q", "--mixed"});
  // The caller gets the failure that started the undo; the results of the undo's own steps are
  // dropped. Its update-ref expects new_id, so a branch that someone moved in the meantime is left
  // where it is.
  return std::unexpected(failed);
}

std::string follow_message(std::string_view device_name) { return "Kestrune: follow " + std::string(device_name); }

}  // namespace kr::engine::git
