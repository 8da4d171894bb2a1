// The folder watcher: tells one folder's engine which paths of the synced
// folder changed on disk. It watches the whole tree (every folder gets its
// own inotify watch, and folders created or moved in are watched as they
// appear), turns every change into a WatchEvent and sends it over an
// unbounded channel to the folder runner. It never looks at files' contents
// and knows nothing of rules, the state database or the vault.
//
//   auto [tx, rx] = make_channel<WatchEvent>();
//   auto watcher = Watcher::start(root, std::move(tx));   // before Engine::start
//   ... rx.receive_for(wait) -> Engine::on_watch_event ...
//   watcher->stop();                                      // or drop it
//
// The channel closes when the watcher thread ends: after stop, when the
// receiver is gone, when the folder itself is deleted, moved away or
// unmounted, or when reading changes fails (after an Overflow).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/channel.h"
#include "platform/inotify.h"

namespace kr::engine {

enum class WatchKind : uint8_t {
  Created = 0,   // created, or renamed/moved to this name
  Modified = 1,  // written, truncated, or its metadata changed
  Removed = 2,   // deleted, or renamed/moved away from this name
  Overflow = 3,  // changes were lost: the whole folder must be walked again
  // A folder that cannot be watched (no inotify watches left, no access):
  // changes in it and below are not seen until the next start. detail says why.
  Unwatched = 4,
};

struct WatchEvent {
  WatchKind kind = WatchKind::Overflow;
  // Absolute: the folder root joined with the entry's path below it; the
  // name's bytes are kept as the file system gave them. Empty for Overflow.
  std::string path;
  std::string detail;  // Unwatched only

  bool operator==(const WatchEvent&) const = default;
};

class Watcher {
 public:
  // Watches every folder below root (links and mount points are not
  // followed) before returning, so no change made after start is missed.
  // Fails when root cannot be watched (missing, not a folder, no access).
  static std::expected<Watcher, std::error_code> start(const std::string& root, Sender<WatchEvent> sender);
  // The same on a given inotify instance (tests inject records and failures).
  static std::expected<Watcher, std::error_code> start(const std::string& root, Sender<WatchEvent> sender,
                                                       std::unique_ptr<platform::Inotify> inotify);

  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&& other) noexcept;
  ~Watcher();

  // Wakes the thread and waits for it to end; sends no event. Idempotent.
  void stop();

 private:
  struct State;
  Watcher(std::shared_ptr<platform::Inotify> inotify, std::thread thread)
      : inotify_(std::move(inotify)), thread_(std::move(thread)) {}
  static void run(std::unique_ptr<State> state);

  std::shared_ptr<platform::Inotify> inotify_;  // its stop switch wakes the thread
  std::thread thread_;
};

}  // namespace kr::engine
