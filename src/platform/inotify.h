// Change notification for folders: one inotify instance, a stop switch
// (an eventfd) that wakes a waiting reader from any thread, and the folder
// listing a recursive watcher needs when it adds a folder.
//
// inotify watches one folder per watch, not a tree, and reports a change
// under the watch it happened in, by the entry's name. Records are decoded
// into Change values here, so nothing above this layer reads kernel masks.
//
// Inotify is the seam tests replace to inject records (an overflow) and
// failures (no watches left).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

enum class Change : uint8_t {
  Created,     // an entry appeared in the folder
  Deleted,     // an entry was removed from the folder
  MovedFrom,   // an entry was renamed away (out of this folder)
  MovedTo,     // an entry was renamed into this folder
  Modified,    // a file's data was written or truncated
  Attributes,  // metadata changed, the last-write time included
  SelfDeleted, // the watched folder itself was deleted
  SelfMoved,   // the watched folder itself was renamed or moved
  Unmounted,   // the file system holding the folder went away
  Ignored,     // the watch is gone (after any of the three above, or removal)
  Overflow,    // the kernel's queue overflowed: records were lost
};

struct InotifyRecord {
  int watch = -1;  // -1 for Overflow
  Change change = Change::Overflow;
  bool is_dir = false;  // the entry named is a folder
  std::string name;     // the entry inside the watched folder; empty for the folder itself
};

struct Wakeup {
  bool stopped = false;  // stop() was called; records may still hold what was read
  std::vector<InotifyRecord> records;
};

struct DirEntry {
  std::string name;
  // A real folder on the same file system: not a link, not a mount point.
  bool is_dir = false;
};

class Inotify {
 public:
  virtual ~Inotify() = default;

  // Watches one folder for entries created, deleted, renamed, written and
  // changed in metadata, and for the folder's own removal. A link is never
  // followed, and a path that is not a folder fails with not_a_directory.
  // std::errc::no_space_on_device: the user's limit of watches is reached.
  // Watching an already watched folder returns its existing watch.
  virtual std::expected<int, std::error_code> add_watch(const std::string& dir) = 0;
  // Ends a watch; its Ignored record follows. Unknown watches are ignored.
  virtual void remove_watch(int watch) = 0;
  // Blocks until records arrive or stop() is called, or until the timeout
  // passed (a Wakeup with no records); no timeout waits without limit.
  // Records come in the kernel's order.
  virtual std::expected<Wakeup, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Wakes wait() now and at every later call. Safe from any thread.
  virtual void stop() = 0;
  // Wakes one wait() (now, or the next one), which returns what it read,
  // perhaps nothing. Safe from any thread.
  virtual void wake() = 0;
  // The entries of a folder ("." and ".." left out), in the file system's order.
  virtual std::expected<std::vector<DirEntry>, std::error_code> list(const std::string& dir) = 0;
};

// A new inotify instance of this system, with its stop switch.
std::expected<std::unique_ptr<Inotify>, std::error_code> open_inotify();

}  // namespace kr::platform
