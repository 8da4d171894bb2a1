// Path rules for versions that arrive from other computers: which paths may
// be written here (the vault is shared with Windows computers, so names that
// Windows cannot hold are refused everywhere), how conflict copies are named,
// which of two concurrent versions is primary, and under which letter case a
// path already lives on disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr::engine::sync {

inline constexpr std::string_view kNotSafe = "not a safe path";
inline constexpr std::string_view kReservedName = "its name is reserved on Windows";
inline constexpr std::string_view kBadCharacters = "its name has characters Windows doesn't allow";
inline constexpr std::string_view kBadEnding = "Windows doesn't allow names ending in a dot or space";

// None when the relative '/'-separated path may be written here, else one of
// the four reasons above.
std::optional<std::string_view> check_safe_path(std::string_view path);

// "dir/stem (conflict <label> <UTC time>).ext".
std::string conflict_copy_name(std::string_view path, std::string_view device_name, int64_t at_ms);

// What decides which of two concurrent versions of a path is primary: both
// computers apply the rule to the same two versions and agree.
struct OrderKey {
  bool has_blob = false;  // carries a git tag with a blob id
  int64_t at_ms = 0;
  std::string_view author;  // device id
};

// True when the incoming version is the primary one against the path's row.
bool inbox_order(const OrderKey& incoming, const OrderKey& row);

// The relative path as spelled on disk below root, comparing names by their
// full Unicode lower-case form; none when a component is missing or a folder
// cannot be listed. An exact name wins; among several other spellings of one
// name (possible in a case-sensitive folder) the first in byte order, the one
// that syncs, is taken.
std::optional<std::string> disk_spelling(const std::string& root, std::string_view path);

// Renames what exists under another letter case to the incoming spelling,
// component by component, and returns the path as spelled afterwards. A
// component is renamed only when it is the single other spelling of its name
// in its folder, so an unrelated file that differs only in letter case is
// never touched; a failed rename keeps the disk spelling.
std::string adopt_spelling(const std::string& root, std::string_view path);

// The relative path joined to the folder root.
std::string local_path(const std::string& root, std::string_view path);

// Pairs of hexadecimal digits as bytes; a missing or unreadable pair is 0.
std::array<uint8_t, 32> hash_from_hex(std::string_view text);

}  // namespace kr::engine::sync
