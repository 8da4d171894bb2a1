#include "platform/known_folders.h"

#include <cstdlib>

namespace kr::platform {

namespace {

std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

}  // namespace

std::string local_app_data() {
  if (std::string xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (std::string home = absolute_env("HOME"); !home.empty()) return home + "/.local/share";
  return {};
}

std::string temp_folder() {
  if (std::string t = absolute_env("TMPDIR"); !t.empty()) return t;
  return "/tmp";
}

}  // namespace kr::platform
