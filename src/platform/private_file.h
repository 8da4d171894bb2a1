// Files and folders that only their user may read: secrets, key files, the
// recovery-key and setup files, downloads in progress.
//
//   make_private_dir(dir);                        // 0700, owned by us
//   write_private_file(dir + "/secrets.bin", bytes);  // 0600, whole or not at all
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace kr::platform {

// Writes bytes to path with mode 0600 whatever the umask. The bytes go to a
// new temporary sibling (created exclusively, never through a link), are
// synced, and the sibling is renamed over path, then the folder is synced: a
// crash leaves either the old content or the new one. A symbolic link at path
// is refused (too_many_symbolic_link_levels) and left as it is; a folder there
// gives is_a_directory.
std::error_code write_private_file(const std::string& path, std::span<const uint8_t> bytes);

// The same, running before_rename once the temporary sibling is complete and
// synced; tests stop there to stand for a crash.
std::error_code write_private_file(const std::string& path, std::span<const uint8_t> bytes,
                                   const std::function<void()>& before_rename);

// Makes the folder with mode 0700 (missing parents are made as ordinary
// folders), or accepts an existing one when it is a real folder (not a link:
// too_many_symbolic_link_levels) owned by this user (else
// operation_not_permitted). An existing one with another mode is set to 0700.
std::error_code make_private_dir(const std::string& path);

// The same, with every missing folder on the way made 0700 too. Each folder
// is reached through a handle of the one above it, and one made here is
// checked and narrowed through its own handle, opened without following a
// link: a link put in its place is refused (too_many_symbolic_link_levels)
// and what it leads to is left as it is. Folders that were there on the way
// are left as they are, links among them followed.
std::error_code make_private_dirs(const std::string& path);

// The same, running after_mkdir with the path of each folder made here, before
// it is opened; tests put a link in its place there.
std::error_code make_private_dirs(const std::string& path, const std::function<void(const std::string&)>& after_mkdir);

// Keeps a file of this user's to mode 0600: one wider is narrowed, and with
// create a missing one is made empty. Missing without create is no error; a
// link is refused (too_many_symbolic_link_levels), something other than a
// regular file gives invalid_argument, another user's operation_not_permitted.
std::error_code keep_private_file(const std::string& path, bool create);

// Narrows a file of this user's to 0600, or a folder to 0700, when its mode
// is any other; `was` is then its former mode (else 0). Missing is no error;
// a link is refused (too_many_symbolic_link_levels) and left as it is,
// another user's gives operation_not_permitted.
std::error_code narrow_private(const std::string& path, unsigned& was);

// Creates a new empty file with mode 0600 whatever the umask, failing with
// file_exists when anything is there (never through a link).
std::error_code create_private_file(const std::string& path);

}  // namespace kr::platform
