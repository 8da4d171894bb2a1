// One synced folder's engine: it keeps the folder and its vault in step. The
// folder runner owns it on one thread and drives it:
//
//   auto engine = Engine::open(std::move(options), callback);   // or EngineError
//   auto watcher = Watcher::start(engine->root(), std::move(tx));
//   engine->start();
//   engine->scan(engine->root(), false); engine->inbox_pass(); engine->requeue_unuploaded();
//   loop:  engine->rescan_pending(); engine->inbox_pass(); engine->capture();
//          engine->upload_tick(); engine->pull_if_due(); engine->refresh();
//          engine->write_status(false);
//          wait up to runner_wait(engine->settle().next_deadline(), engine->clock().now(), engine->idle_wait())
//          for watch events -> engine->on_watch_event(event)
//   engine->shutdown(); engine->write_status(true);
//
// Steps never fail toward the runner: failures become error events and the
// next pass goes on. Only open and start return errors. What the steps are
// made of lives behind this face (engine_impl.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/lib/event.h"
#include "engine/lib/options.h"
#include "engine/settle/clock.h"
#include "engine/settle/settle.h"
#include "engine/watch/watcher.h"

namespace kr::state {
class StateDb;
}

namespace kr::engine {

struct EngineError {
  enum class Kind { Other, NotFound };
  Kind kind = Kind::Other;
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// Why Engine::open refuses a folder whose engine is running already.
inline constexpr std::string_view kAnotherEngine = "another engine is running on this folder";

// The wait between passes while uploads, incoming versions or walks are
// under way.
inline constexpr Duration kBusyWait = Duration::millis(250);

// Status texts in the order they are written.
// What the folder's status says while its state database refuses to record,
// before SQLite's own reason.
inline constexpr std::string_view kStateUnwritable = "the state database cannot be written: ";
inline constexpr std::string_view kStatusKeys[] = {"root", "pending", "upload_queue", "inbox", "hot", "unwatched"};

class Engine {
 public:
  static EngineResult<std::unique_ptr<Engine>> open(EngineOptions options, EventCallback callback);
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- lifecycle ---
  virtual EngineResult<void> start() = 0;
  virtual void shutdown() = 0;
  virtual void write_status(bool final) = 0;
  virtual void requeue_unuploaded() = 0;

  // --- the runner's pass, in its order ---
  virtual void rescan_pending() = 0;
  virtual void inbox_pass() = 0;
  virtual void capture() = 0;
  virtual void upload_tick() = 0;
  virtual void pull_if_due() = 0;
  virtual void refresh() = 0;

  // --- local changes ---
  virtual void scan(const std::string& subtree, bool notify) = 0;
  virtual void on_watch_event(const WatchEvent& event) = 0;

  // --- read access ---
  virtual const std::string& root() const = 0;
  virtual const std::string& state_path() const = 0;
  // The runner's wait between passes ends at the next settle deadline.
  virtual const Settle& settle() const = 0;
  virtual Clock& clock() = 0;
  // How long the runner may wait for watch events before the next pass when
  // none arrive and no settle deadline comes sooner: until the engine's next
  // timer of its own (a pull, its heartbeat, a walk), or kBusyWait while
  // work that other threads finish is under way.
  virtual Duration idle_wait() { return kBusyWait; }
  // The engine's own connection, for its runner to read the folder's status
  // on the engine's thread; none for an engine without one.
  virtual state::StateDb* status_db() { return nullptr; }
  // Set once the folder's root is no longer the folder the engine opened
  // (a drive unmounted, the folder moved away, a link that now leads
  // elsewhere): the engine then scans and captures nothing more, and the
  // runner ends the run with this text and starts it again later.
  virtual std::optional<std::string> stop_reason() const { return std::nullopt; }
  // Set while the state database refuses to record (a full disk, a drive
  // that went read-only): why, as the folder's status says it. The passes
  // that record wait meanwhile, and it clears once a commit goes through.
  virtual std::optional<std::string> state_unwritable() const { return std::nullopt; }

 protected:
  Engine() = default;
};

}  // namespace kr::engine
