// A clean git set-up whatever the machine has: no system or user config, a
// fixed identity, HOME in a temporary folder.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kr::test {

inline void isolate_git(const TempDir& home) {
  setenv("HOME", home.str().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Test", 1);
  setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "Test", 1);
  setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
}

// The person's own git, as a shell would start it, for setting up repositories
// (the engine's git runs only in repositories and without hooks). Its output,
// or its exit code and standard error as the error text.
struct GitRun {
  bool ok = false;
  std::string out, err;
};
inline GitRun run_git(const std::string& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  auto r = platform::run_process(spec);
  if (!r) return {false, {}, r.error().message()};
  return {r->exit_code == 0, r->out, "exit " + std::to_string(r->exit_code) + ": " + r->err};
}

}  // namespace kr::test
