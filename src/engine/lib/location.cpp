#include "engine/lib/location.h"

#include <filesystem>
#include <vector>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "platform/dir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/own_files.h"
#include "platform/private_file.h"

namespace kr::engine {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string normalized_folder_text(std::string_view folder) {
  std::string out;
  bool absolute = !folder.empty() && folder.front() == '/';
  auto parts = components(folder);
  // A leading "." of a relative path stays, as a path's own components do.
  if (!absolute && folder.starts_with("./")) out = ".";
  for (std::string_view c : parts) {
    if (!out.empty() || absolute) out += '/';
    out += c;
  }
  if (out.empty()) out = absolute ? "/" : ".";
  return utf8_lossy(out);
}

std::string real_folder_path(std::string_view folder) {
  if (auto real = platform::real_path(folder)) return std::move(*real);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(std::string(folder)), ec);
  return ec ? std::string(folder) : absolute.lexically_normal().string();
}

std::error_code make_state_folder(const std::string& state_path) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(state_path).parent_path();
  if (dir.empty()) return {};
  const std::string base = platform::local_app_data();
  // A data folder that its user moved elsewhere and linked stays a link; the
  // state folder inside is made private all the same.
  if (!base.empty() && dir.parent_path() == fs::path(base) / "Kestrune") {
    if (std::error_code ec = platform::make_private_dirs(dir.parent_path().string());
        ec && ec != std::errc::too_many_symbolic_link_levels)
      return ec;
    // Known as the program's own by its marker, whatever a later run's variables say.
    if (std::error_code ec = platform::mark_own_folder(dir.parent_path().string())) return ec;
  }
  return platform::make_private_dirs(dir.string());
}

namespace {

// 16 hex digits of BLAKE3 of the normalized text.
std::string hashed_name(std::string_view text) {
  auto digest = blake3::hash(blake3::bytes(normalized_folder_text(text)));
  return to_hex(std::span<const uint8_t>(digest.data(), 8));
}

// {local application data}/Kestrune/{hashed_name of the text}.
std::string state_folder_named(std::string_view text) {
  std::string base = platform::local_app_data();
  if (base.empty()) return {};
  return base + "/Kestrune/" + hashed_name(text);
}

bool is_real_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

bool nothing_at(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::string state_db_path(std::string_view folder) {
  std::string dir = state_folder_named(folder);
  return dir.empty() ? dir : dir + "/state.db";
}

std::string engine_lock_path(std::string_view root, std::string_view state_path) {
  namespace fs = std::filesystem;
  fs::path above = fs::path(std::string(state_path)).parent_path().parent_path();
  if (above.empty()) above = ".";
  // Named by the folder on disk where it is there, so that a bind mount is
  // no second folder either; by its real path where it is not.
  const std::string real = real_folder_path(root);
  platform::FolderIdentity id;
  const std::string key = platform::folder_identity(real, id)
                              ? real
                              : "folder " + std::to_string(id.device) + " " + std::to_string(id.inode);
  return (above / "locks" / (hashed_name(key) + ".lock")).string();
}

std::error_code hand_state_folder(std::string_view from, std::string_view to) {
  const std::string by_from = state_folder_named(from), by_to = state_folder_named(to);
  if (by_from.empty() || by_from == by_to || !nothing_at(by_to) || !is_real_folder(by_from)) return {};
  auto lock = platform::FileLock::try_exclusive(by_from + "/engine.lock");
  if (!lock && lock.error() == std::errc::resource_unavailable_try_again)
    return std::make_error_code(std::errc::device_or_resource_busy);
  if (!lock) return lock.error();
  std::error_code ec = platform::rename_no_replace(by_from, by_to);
  return ec == std::errc::file_exists ? std::error_code() : ec;
}

std::error_code restore_text_state_folder(std::string_view folder) {
  namespace fs = std::filesystem;
  const std::string by_text = state_folder_named(folder);
  const std::string by_real = state_folder_named(real_folder_path(folder));
  if (by_text.empty() || by_text == by_real || !nothing_at(by_text) || !is_real_folder(by_real)) return {};
  // Every engine that uses either folder holds this lock: the move never
  // happens under a running engine.
  const std::string lock_path = engine_lock_path(folder, by_text + "/state.db");
  if (std::error_code ec = platform::make_private_dirs(fs::path(lock_path).parent_path().string())) return ec;
  // The state folder's own lock too, whatever real path its engine took.
  std::vector<platform::FileLock> locks;
  for (const std::string& path : {lock_path, by_real + "/engine.lock"}) {
    auto lock = platform::FileLock::try_exclusive(path);
    // Held: an engine runs on it (an earlier build's runs on the old state
    // folder itself). Until it stops, no engine may open this folder: one
    // would make a new, empty state at the configured name.
    if (!lock && lock.error() == std::errc::resource_unavailable_try_again)
      return std::make_error_code(std::errc::device_or_resource_busy);
    if (!lock) return lock.error();
    locks.push_back(std::move(*lock));
  }
  if (!nothing_at(by_text) || !is_real_folder(by_real)) return {};
  // A rename of one folder is whole or not at all, and never replaces
  // what another writer put at the text's name in the meantime.
  std::error_code ec = platform::rename_no_replace(by_real, by_text);
  return ec == std::errc::file_exists ? std::error_code() : ec;
}

std::string format_utc_ms(int64_t ms) { return time_text(ms); }

std::optional<std::string> relative_to_root(std::string_view root, std::string_view path) {
  auto r = components(root);
  auto p = components(path);
  bool root_abs = !root.empty() && root.front() == '/';
  bool path_abs = !path.empty() && path.front() == '/';
  if (root_abs != path_abs || p.size() < r.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return std::nullopt;
  std::string out;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += utf8_lossy(p[i]);
  }
  return out;
}

bool names_are_text(std::string_view root, std::string_view path) {
  auto r = components(root);
  auto p = components(path);
  for (size_t i = r.size(); i < p.size(); ++i)
    if (!is_valid_utf8(p[i])) return false;
  return true;
}

std::string absolute_path(std::string_view root, std::string_view rel) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (rel.empty()) return out;
  if (out != "/") out += '/';
  out += rel;
  return out;
}

}  // namespace kr::engine
