// What the ssh that git starts for a fetch reads: another computer of the
// vault may have written a synced ssh configuration, whose ProxyCommand,
// LocalCommand, KnownHostsCommand or Match exec would run here, and whose
// ForwardAgent or Host entries would hand the person's connections away.
// No such file is read; a fetch whose ssh cannot be told so is not run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/git/git.h"

namespace kr::engine::git {

// ssh's own files: those of the account's home from the user database (ssh
// reads them from there, not from $HOME) and the system's.
struct SshFiles {
  std::string home;    // what "~" means to ssh
  std::string user;    // its "~/.ssh/config"
  std::string system;  // "/etc/ssh/ssh_config"
};
SshFiles ssh_files();

// Tests stand their own files in for the account's; none restores them.
void set_ssh_files(std::optional<SshFiles> files);

// The first file in a synced folder that ssh reads when it reads `file`:
// the file itself or one its Include lines name (as written and with links
// resolved, patterns as patterns and as what they match, nested ones too);
// relative names are taken from base. None when no such file is read.
std::optional<std::string> synced_ssh_read(const std::vector<std::string>& synced, const std::string& file,
                                           const std::string& base, const std::string& home);

// The environment for a fetch in dir that makes git's ssh read no ssh
// configuration that lies in a synced folder or includes a file there (an
// "-F" added to the ssh command: the system's or the person's own file when
// that one is clean, else none), or why the fetch cannot run safely: its ssh
// program lies in a synced folder, or its ssh command is no plain ssh that
// an "-F" reaches. `configured` is the core.sshCommand that the git
// configuration git reads names.
GitResult<std::vector<std::pair<std::string, std::string>>> ssh_env(const std::vector<std::string>& synced,
                                                                   const std::optional<std::string>& configured,
                                                                   const std::string& dir);

// A command's words the way a shell splits them, for commands without
// expansions, redirections or several commands; none for any other.
std::optional<std::vector<std::string>> shell_words(std::string_view command, const std::string& home);

// The text as one shell word.
std::string shell_quote(std::string_view text);

}  // namespace kr::engine::git
