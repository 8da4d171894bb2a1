// A private application home for one test: KESTRUNE_HOME points at a fresh
// temporary folder while the object lives.
#pragma once

#include <string>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::test {

class TestHome {
 public:
  TestHome() : var_("KESTRUNE_HOME") { ::setenv("KESTRUNE_HOME", home_str().c_str(), 1); }
  std::string home_str() const { return (dir_ / "home").string(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path logs() const { return dir_ / "home" / "logs"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  EnvGuard var_;
};

}  // namespace kr::test
