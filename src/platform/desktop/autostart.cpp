/*
 * Turns sign-in start on or off by writing or removing one desktop entry, and reads that entry
 * back to tell whether it is on. A place, the pair of program path and entry path, is worked out
 * first and passed to the other calls; without a program path they do nothing or answer no.
 * Writing and checking both build the Exec value with the same function, so the check is a plain
 * string comparison. No state is kept between calls beyond the entry itself.
 */
#include "platform/desktop/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/private_file.h"

namespace kr::platform::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSetError = "couldn't set Kestrune to start at sign-in";
constexpr std::string_view kRemoveError = "couldn't stop Kestrune starting at sign-in";

// Inserts the value unchanged, so it must already be escaped by exec_value; a raw newline would
// start another key.
std::string entry_text(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrune\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

AutostartPlace system_autostart_place() {
  AutostartPlace place;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, exe stays unset and the copy is treated as not installed.
  if (!ec) place.exe = installed_exe(exe.string());
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Relative values are to be ignored, as the base directory rules say.
  const std::string base = config && config[0] == '/' ? std::string(config) : home_folder() + "/.config";
  place.entry_path = base + "/autostart/kestrune.desktop";
  return place;
}

std::optional<std::string> installed_exe(const std::string& exe_path) {
  std::error_code ec;
  const fs::path marker = fs::path(exe_path).parent_path() / kInstalledMarker;
  // An empty path would make the marker path relative to the working directory, so it is refused.
  // The marker's own status is taken without following links, and a failed lookup counts as no
  // marker.
  if (exe_path.empty() || !fs::exists(fs::symlink_status(marker, ec))) return std::nullopt;
  return exe_path;
}

std::optional<std::string> exec_value(std::string_view exe) {
  if (!g_utf8_validate(exe.data(), static_cast<gssize>(exe.size()), nullptr)) return std::nullopt;
  // The argument in double quotes, with the four characters that the quoting
  // rule reserves escaped; then the string rule doubles every backslash. A
  // percent sign inside quotes has no defined meaning (field codes), so such
  // a path is refused along with control characters.
  std::string quoted = "\"";
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Order matters: this second pass also doubles the backslashes added by the first. A path /a$b
  // becomes "/a\$b" in quotes and then "/a\\$b"; one backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else value += c;
  }
  // The switch stays outside the quotes so that it is a separate argument.
  return value + " --hidden";
}

AppResult<void> apply_autostart(const AutostartPlace& place, bool on) {
  if (!place.exe) return {};
  if (!on) {
    if (::unlink(place.entry_path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(AppError::os(std::error_code(errno, std::system_category())).context(std::string(kRemoveError)));
    return {};
  }
  // The value is built before any folder is made, so a refused path leaves the disk untouched.
  const std::optional<std::string> exec = exec_value(*place.exe);
  if (!exec)
    return std::unexpected(AppError("the program's path cannot be written in an autostart entry: " + *place.exe)
                               .context(std::string(kSetError)));
  std::error_code ec;
  fs::create_directories(fs::path(place.entry_path).parent_path(), ec);
  if (ec) return std::unexpected(AppError::os(ec).context(std::string(kSetError)));
  const std::string text = entry_text(*exec);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto wrote = write_private_file(place.entry_path, bytes))
    return std::unexpected(AppError::os(wrote).context(std::string(kSetError)));
  return {};
}

// The first Exec line decides, and it must match this copy's value in full. An entry written for a
// program in another folder therefore reads as off.
bool autostart_enabled(const AutostartPlace& place) {
  if (!place.exe) return false;
  const std::optional<std::string> exec = exec_value(*place.exe);
  if (!exec) return false;
  std::ifstream in(place.entry_path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) return line.substr(5) == *exec;
  return false;
}

}  // namespace kr::platform::desktop
