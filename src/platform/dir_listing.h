// Listing a directory and reading the metadata of one entry without following
// links, behind an interface that tests replace to inject failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

enum class EntryKind : uint8_t {
  File,   // a regular file
  Dir,    // a directory on the same mount as its parent
  Link,   // a symbolic link, or a directory that is a mount point
  Other,  // a FIFO, socket or device: nothing to sync
};

struct ListedEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;         // regular files only
  int64_t modified_ns = 0;   // regular files only; nanoseconds since the Unix epoch
};

// A walk lists directories ahead of itself on threads of its own: list may
// be called from several threads at once.
class DirLister {
 public:
  virtual ~DirLister() = default;
  // Every entry of dir except "." and ".."; nothing partial on failure.
  virtual std::error_code list(const std::string& dir, std::vector<ListedEntry>& out) = 0;
  // The entry at path, links not followed; nullopt when nothing is there.
  virtual std::error_code stat_entry(const std::string& path, std::optional<ListedEntry>& out) = 0;
};

// The real file system: openat + fdopendir/readdir + fstatat(AT_SYMLINK_NOFOLLOW).
DirLister& system_lister();

// Reads up to max bytes of the regular file rel below dir. Every component of
// rel is opened without following links and without blocking, so a FIFO, a
// device or a link in that place is refused (EINVAL / ELOOP), a folder with
// EISDIR; a file larger than max is refused with EFBIG. Reads the whole file when whole is true,
// else its first max bytes.
std::error_code read_regular_file(const std::string& dir, const std::string& rel, size_t max, bool whole,
                                  std::string& out);

}  // namespace kr::platform
