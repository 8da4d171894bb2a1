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
// Every watcher of the process shares one inotify instance and one thread
// named "watch". A folder's channel closes after stop, when the receiver is
// gone, when the folder itself is deleted, moved away or unmounted, or when
// reading changes fails (after an Overflow).
//
// Watches are a per-account resource the kernel limits
// (fs.inotify.max_user_watches), so a folder that the rules exclude as a
// whole gets none: its parent's watch still sees a rename or a rule change
// that brings it back. A folder that cannot be watched is remembered: it is
// reported as Unwatched (the engine walks it) every walk interval until a
// watch can be had again, and then reported as Watched. A root that cannot
// be watched for the limit runs the same way. Past max_queued events waiting
// for the engine, the rest fold into one Overflow (one walk of the folder).
#pragma once

#include <chrono>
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
  // changes in it and below are not seen; it must be walked. Sent when it is
  // found and again every walk interval while it lasts. detail says why.
  Unwatched = 4,
  // A folder reported Unwatched has its watch now: walk it once more.
  Watched = 5,
};

struct WatchEvent {
  WatchKind kind = WatchKind::Overflow;
  // Absolute: the folder root joined with the entry's path below it; the
  // name's bytes are kept as the file system gave them. Empty for Overflow.
  std::string path;
  std::string detail;  // Unwatched only

  bool operator==(const WatchEvent&) const = default;
};

// Which folders deserve a watch. Called on the watch thread alone.
class WatchFilter {
 public:
  virtual ~WatchFilter() = default;
  // True when the folder (an absolute path below the root) and everything
  // below it are excluded from the sync.
  virtual bool excluded(const std::string& dir) = 0;
  // path changed and can change what the rules say (a rule file).
  virtual void forget_changed(const std::string& path) = 0;
};

// The folder's own rules, read as the scanner reads them.
std::unique_ptr<WatchFilter> rules_filter(const std::string& root);

struct WatchOptions {
  std::unique_ptr<WatchFilter> filter;  // none: every folder gets a watch
  // How often a folder without a watch is walked, and tried for a watch again.
  std::chrono::milliseconds walk_interval = std::chrono::minutes(3);
  std::chrono::milliseconds retry_interval = std::chrono::minutes(1);
  // Events waiting for the engine past which the rest fold into one Overflow.
  size_t max_queued = 100'000;
};

// What to tell a person when the watcher cannot start (the limit of inotify
// instances, the limit of watches, or the folder's own error).
std::string watch_failure_text(std::error_code ec);

class Watcher {
 public:
  // Watches every folder below root that is not excluded (links and mount
  // points are not followed) before returning, so no change made after start
  // is missed. Fails when root cannot be watched (missing, not a folder, no
  // access); a root refused only for the limit of watches runs unwatched.
  static std::expected<Watcher, std::error_code> start(const std::string& root, Sender<WatchEvent> sender);
  // The same with options of the caller's, on the process's shared instance.
  static std::expected<Watcher, std::error_code> start(const std::string& root, Sender<WatchEvent> sender,
                                                       WatchOptions options);
  // The same on an instance of its own (tests inject records and failures).
  static std::expected<Watcher, std::error_code> start(const std::string& root, Sender<WatchEvent> sender,
                                                       std::unique_ptr<platform::Inotify> inotify,
                                                       WatchOptions options = {});

  Watcher(Watcher&& other) noexcept;
  Watcher& operator=(Watcher&& other) noexcept;
  ~Watcher();

  // Ends this folder's watches and closes its channel; sends no event.
  // Idempotent.
  void stop();

  struct State;
  class Hub;

 private:
  Watcher(std::shared_ptr<Hub> hub, int id);

  std::shared_ptr<Hub> hub_;
  int id_ = 0;
};

}  // namespace kr::engine
