/*
 * Decides what environment a git fetch gets so that its ssh reads no configuration file from a
 * synced folder. ssh_env picks the ssh command, splits it into words to find the program and any
 * "-F", and has a recursive reader follow Include lines through the files ssh would open. Finding
 * nothing leaves the environment alone; a finding is answered with an added "-F" or, where the
 * command does not take one, with an error. The only shared state is the override of ssh's files,
 * kept under a mutex.
 */
#include "engine/git/ssh.h"

#include <algorithm>
#include <mutex>

#include "common/text.h"
#include "engine/git/names.h"
#include "engine/git/synced.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "scan/entry.h"
#include "scan/path_text.h"

namespace kr::engine::git {

namespace {

struct Override {
  std::mutex mu;
  std::optional<SshFiles> files;
};

Override& override_files() {
  static Override o;
  return o;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return scan::ascii_lower(x) == scan::ascii_lower(y); });
}

// ssh's split of a configuration line into words: blanks separate them,
// quotes group them, a backslash escapes the next character; "=" may stand
// between the keyword and its arguments.
std::vector<std::string> line_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty argument still counts as a word.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '\\' && i + 1 < line.size()) word += line[++i];
      else word += c;
      continue;
    }
    // "Include=a b" gives Include, a and b: an equals sign separates only while no word is
    // finished yet, later it is part of an argument.
    if (c == ' ' || c == '\t' || c == '\r' || (c == '=' && words.empty())) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'') quote = c;
    else if (c == '\\' && i + 1 < line.size()) word += line[++i];
    else word += c;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

constexpr int kMaxIncludeDepth = 16;  // ssh's own limit

std::optional<std::string> synced_read(const std::vector<std::string>& synced, const std::string& file,
                                       const std::string& base, const std::string& home, int depth) {
  // Asked before the file is opened, so a synced path counts even when nothing is there to read
  // yet.
  if (is_synced_data(synced, file)) return file;
  // The first file has depth 0, so files at depth 16 are still read; the bound also ends a file
  // that includes itself.
  if (depth > kMaxIncludeDepth) return std::nullopt;  // ssh refuses to go on
  std::vector<uint8_t> bytes;
  if (platform::read_small_regular_file(file, 1 << 20, bytes)) return std::nullopt;  // what ssh cannot read, it skips
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> words = line_words(text.substr(start, end - start));
    start = end + 1;
    if (words.empty() || words[0].starts_with('#') || !ascii_equal_ignoring_case(words[0], "include")) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& arg = words[i];
      // Tokens and variables expand to what this code does not know: any
      // such name may lead into a synced folder.
      if (arg.find_first_of("%$") != std::string::npos) return file + " (Include " + arg + ")";
      std::string pattern = arg.starts_with("~/") ? home + arg.substr(1) : scan::absolute_path(arg, base);
      // The pattern itself is tested before its matches: one that points into a synced folder
      // counts even while it matches nothing.
      if (is_synced_data(synced, pattern)) return pattern;
      for (const std::string& match : platform::glob_paths(pattern))
        if (auto found = synced_read(synced, match, base, home, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

bool exists(const std::string& path) { return platform::file_stamp(path).exists; }

}  // namespace

SshFiles ssh_files() {
  {
    std::lock_guard lock(override_files().mu);
    if (override_files().files) return *override_files().files;
  }
  std::string home = platform::account_home();
  return SshFiles{home, home.empty() ? std::string() : home + "/.ssh/config", "/etc/ssh/ssh_config"};
}

void set_ssh_files(std::optional<SshFiles> files) {
  std::lock_guard lock(override_files().mu);
  override_files().files = std::move(files);
}

std::optional<std::string> synced_ssh_read(const std::vector<std::string>& synced, const std::string& file,
                                           const std::string& base, const std::string& home) {
  if (file.empty()) return std::nullopt;
  return synced_read(synced, file, base, home, 0);
}

std::optional<std::vector<std::string>> shell_words(std::string_view command, const std::string& home) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
      continue;
    }
    if (quote == '"') {
      // Dollar, backquote and backslash keep their meaning inside double quotes, so the words
      // could not be known without running a shell.
      if (c == '"') quote = 0;
      else if (c == '$' || c == '`' || c == '\\') return std::nullopt;
      else word += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (std::string_view("$`\\;&|<>(){}*?[]#!\n\r").find(c) != std::string_view::npos) return std::nullopt;
    // Only an unquoted tilde at the start of a word expands: "~/bin/ssh" becomes home + "/bin/ssh"
    // and "a~b" stays as it is, while "~name" needs another user's home, so no words are returned.
    if (c == '~' && !in_word) {
      if (i + 1 < command.size() && command[i + 1] != '/' && command[i + 1] != ' ') return std::nullopt;
      word += home;
      in_word = true;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') quote = c;
    else word += c;
  }
  if (quote) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

GitResult<std::vector<std::pair<std::string, std::string>>> ssh_env(const std::vector<std::string>& synced,
                                                                   const std::optional<std::string>& configured,
                                                                   const std::string& dir) {
  // git's own order: GIT_SSH_COMMAND, core.sshCommand, GIT_SSH, then ssh.
  std::string command = "ssh";
  // An empty value counts as unset and the next source is tried. GIT_SSH names a program and not a
  // command line, so it is quoted to stay one word when its path holds blanks.
  if (auto e = platform::env_value("GIT_SSH_COMMAND"); e && !e->empty()) command = *e;
  else if (configured && !configured->empty()) command = *configured;
  else if (auto p = platform::env_value("GIT_SSH"); p && !p->empty()) command = shell_quote(*p);
  auto refused = [&](std::string why) {
    return std::unexpected(GitError{"git fetch is not run in " + quoted(dir) + ": " + why});
  };
  const SshFiles files = ssh_files();
  const std::string user_base = files.home + "/.ssh";
  // When the command cannot be split, plain_ssh stays false and a synced file found below refuses
  // the fetch.
  const auto words = shell_words(command, platform::env_value("HOME").value_or(""));
  bool plain_ssh = false;
  std::optional<std::string> named;  // the person's own "-F", the last one counting as it does for ssh
  if (words && !words->empty()) {
    if (auto program = platform::find_program(words->front()); program && is_synced_data(synced, *program, dir))
      return refused("its ssh program " + quoted(*program) + " lies in a synced folder");
    const std::string& program = words->front();
    plain_ssh = program.substr(program.rfind('/') + 1) == "ssh";
    for (size_t i = 1; i < words->size(); ++i) {
      const std::string& w = (*words)[i];
      // A relative name after "-F" is taken from dir, where the fetch runs; both "-F file" and
      // "-Ffile" are understood.
      if (w == "-F" && i + 1 < words->size()) named = scan::absolute_path((*words)[++i], dir);
      else if (w.starts_with("-F") && w.size() > 2) named = scan::absolute_path(w.substr(2), dir);
    }
  }
  std::optional<std::string> user_read, system_read;
  if (named) {
    user_read = synced_ssh_read(synced, *named, user_base, files.home);
  } else {
    user_read = synced_ssh_read(synced, files.user, user_base, files.home);
    system_read = synced_ssh_read(synced, files.system, "/etc/ssh", files.home);
  }
  // Nothing synced is read: the list stays empty and git keeps its own choice of command.
  if (!user_read && !system_read) return std::vector<std::pair<std::string, std::string>>{};
  const std::string& read = user_read ? *user_read : *system_read;
  if (!plain_ssh)
    return refused("ssh's configuration reads " + quoted(read) + ", which lies in a synced folder, and its ssh command " +
                   quoted(command) + " cannot be told to leave it out");
  // With "-F" ssh reads that file alone, its relative includes taken from
  // ~/.ssh, and no system file.
  std::string chosen = "/dev/null";
  if (!named) {
    // Under "-F" the system file's relative includes start from ~/.ssh instead of /etc/ssh, so it
    // is searched again with that base before it is chosen. A synced user file thus leaves the
    // system's file if it exists, a synced system file leaves the user's, and when both are synced
    // /dev/null stays.
    if (!system_read && exists(files.system) && !synced_ssh_read(synced, files.system, user_base, files.home))
      chosen = files.system;
    else if (!user_read && exists(files.user))
      chosen = files.user;
  }
  // The added "-F" stands last and so overrides one the command already has.
  return std::vector<std::pair<std::string, std::string>>{{"GIT_SSH_COMMAND", command + " -F " + shell_quote(chosen)}};
}

}  // namespace kr::engine::git
