// A clean git set-up whatever the machine has: no system or user config, a
// fixed identity, HOME in a temporary folder.
#pragma once

#include <cstdlib>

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

}  // namespace kr::test
