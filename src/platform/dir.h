// Folder listings, and renames and links that never replace what they land
// on.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

// The names of a folder's entries ("." and ".." left out), in the file
// system's own order.
std::error_code list_names(const std::string& dir, std::vector<std::string>& names);

struct NamedEntry {
  std::string name;
  bool is_dir = false;  // a folder itself, not a link to one
};

// The entries of a folder with whether each is a folder, in the file system's
// own order. An entry removed while the folder is read is left out; one whose
// kind cannot be read fails the whole listing.
std::error_code list_entries(const std::string& dir, std::vector<NamedEntry>& entries);

// Renames from to to, failing with file_exists when to already exists
// (checked atomically by the kernel, so a racing creation is never replaced).
std::error_code rename_no_replace(const std::string& from, const std::string& to);

// Gives the file at from a second name to, failing with file_exists when to
// already exists. Some file systems have no hard links: operation_not_permitted
// or not_supported then.
std::error_code link_no_replace(const std::string& from, const std::string& to);

// True when path is a folder on another file system than the folder that
// holds it: a drive mounted there, which hides what the folder held below.
// A link is none.
bool is_mount_point(const std::string& path);

// What is at path, following links; Missing when nothing is there or a
// folder on the way is not one.
enum class PathKind { Missing, File, Folder, Other };
std::error_code path_kind(const std::string& path, PathKind& kind);

// The folder that path names now, links followed: its file system, its
// number there, and whether a file system is mounted on it (its parent is on
// another one). not_a_directory when something else is there.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool mount_point = false;

  bool same_folder(const FolderIdentity& o) const { return device == o.device && inode == o.inode; }
};
std::error_code folder_identity(const std::string& path, FolderIdentity& out);

}  // namespace kr::platform
