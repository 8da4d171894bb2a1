// Plain file operations with the durability the vault needs: data synced
// before a rename makes it visible.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

// Creates or truncates path and writes all bytes; with durable, the data is
// synced to the device before the file is closed. A durable write of 1 MiB
// or more from a buffer that starts on a page (map_pages) goes to the device
// straight from it, past the file cache, in whole pages; its last partial
// page, and all of it where the file system does not take that, goes
// through the cache as usual.
std::error_code write_file(const std::string& path, std::span<const uint8_t> bytes, bool durable);

// Syncs a folder, so that a rename inside it survives a crash.
std::error_code sync_dir(const std::string& dir);

// Writes out everything the file system holding path still caches (the
// files' data and the folders' entries) and waits for it: one call makes a
// whole batch of writes durable, where syncing each file and folder would
// cost a flush apiece. A write the device lost since is reported here.
std::error_code sync_file_system(const std::string& path);

// The room on the file system holding path: the bytes this user may still
// write there, and the largest file it takes (this process's own file size
// limit, and the file system's where its kind has one), UINT64_MAX for none.
struct DiskRoom {
  uint64_t free_bytes = 0;
  uint64_t largest_file = UINT64_MAX;
  bool holes = true;  // a run of zeros skipped by a write takes no room (not on FAT or exFAT)
};
std::expected<DiskRoom, std::error_code> disk_room(const std::string& path);

// The whole file into out, replacing what it held (its room is reused).
std::error_code read_file(const std::string& path, std::vector<uint8_t>& out);

// Reads a regular file of fewer than `limit` bytes without ever blocking on
// what the path names: a FIFO or device is opened without waiting and
// refused (std::errc::invalid_argument), a file of `limit` bytes or more
// (also one that grows while it is read) is std::errc::file_too_large.
std::error_code read_small_regular_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& out);

// Reads exactly length bytes at offset. A file that ends earlier gives
// std::errc::io_error with short_read set, and nothing is allocated for it.
std::error_code read_range(const std::string& path, uint64_t offset, uint64_t length, std::vector<uint8_t>& out,
                           bool& short_read);

// Renames from over to, replacing an existing file.
std::error_code rename_replace(const std::string& from, const std::string& to);

// The absolute path that `path` names, resolved the way the desktop's opener
// resolves it: every link on the way is followed, a name not on disk is
// kept as text, and a ".." after such a name takes it back as text, so that
// "missing/../link" is the link, resolved.
std::expected<std::string, std::error_code> real_path(std::string_view path);

// The existing paths that a shell pattern ("*", "?", "[...]") matches, in
// sorted order; a pattern without them gives itself when it exists.
std::vector<std::string> glob_paths(const std::string& pattern);

std::error_code last_error();

// The longest file name, in bytes, that the file system holding dir takes
// (255 on most; 143 on an encrypted home); 255 when it cannot be asked.
size_t name_max(const std::string& dir);

}  // namespace kr::platform
