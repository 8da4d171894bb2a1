/*
 * Looks up the user's folders in the environment, the user database and the runtime folder. An
 * empty string means a source gave nothing, and callers then try the next one. Nothing is kept
 * between calls, so a changed variable counts at once.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kr::platform {

namespace {

std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

// A real folder (not a link) that this user owns.
bool owned_folder(const std::string& path, struct stat& st) {
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A user without an entry is no error: the call returns 0 and leaves found null.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

std::string user_database_home() {
  std::string home = database_home();
  struct stat st;
  // Service accounts name "/" or a folder that does not exist.
  if (home == "/" || !owned_folder(home, st)) return {};
  return home;
}

}  // namespace

std::string home_folder() {
  if (std::string home = absolute_env("HOME"); !home.empty()) return home;
  return user_database_home();
}

std::string account_home() { return database_home(); }

std::string local_app_data() {
  if (std::string xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (std::string home = home_folder(); !home.empty()) return home + "/.local/share";
  return private_data_folder();
}

std::string private_data_folder() {
  std::string runtime = absolute_env("XDG_RUNTIME_DIR");
  struct stat st;
  // The mask keeps the setuid, setgid and sticky bits, so mode 01700 is refused too.
  if (!owned_folder(runtime, st) || (st.st_mode & 07777) != 0700) return {};
  return runtime;
}

}  // namespace kr::platform
