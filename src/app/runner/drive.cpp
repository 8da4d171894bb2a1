#include "app/runner/drive.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/runner/runner.h"
#include "engine/settle/settle.h"
#include "engine/watch/watcher.h"

namespace kr::runner {

namespace {

std::chrono::nanoseconds to_ns(engine::Duration d) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  if (d.secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

class RealWaits final : public Waits {
 public:
  std::expected<engine::WatchEvent, NoValue> receive(Receiver<engine::WatchEvent>& rx,
                                                    engine::Duration timeout) override {
    return rx.receive_for(to_ns(timeout));
  }
  void sleep(engine::Duration d) override { std::this_thread::sleep_for(to_ns(d)); }
};

// Stops the watcher when the driver leaves, on every path out, exceptions
// included, and before the engine it feeds is closed.
class WatcherGuard {
 public:
  explicit WatcherGuard(StopWatcher stop) : stop_(std::move(stop)) {}
  WatcherGuard(const WatcherGuard&) = delete;
  WatcherGuard& operator=(const WatcherGuard&) = delete;
  ~WatcherGuard() { stop(); }
  void stop() {
    if (StopWatcher s = std::exchange(stop_, nullptr)) s();
  }

 private:
  StopWatcher stop_;
};

// The end of a drive: the last commit and uploads, the final status, then the
// watcher stopped before the channel and the engine close.
void finish(engine::Engine& e, WatcherGuard& watcher) {
  e.shutdown();
  e.write_status(true);
  watcher.stop();
}

}  // namespace

std::shared_ptr<Waits> real_waits() { return std::make_shared<RealWaits>(); }

void first_steps(engine::Engine& e) {
  e.scan(e.root(), false);
  e.inbox_pass();
  e.requeue_unuploaded();
}

void pass(engine::Engine& e) {
  e.rescan_pending();
  e.inbox_pass();
  e.capture();
  e.upload_tick();
  e.pull_if_due();
  e.refresh();
  e.write_status(false);
}

engine::Duration next_wait(engine::Engine& e) {
  return engine::runner_wait(e.settle().next_deadline(), e.clock().now(), e.idle_wait());
}

Taken wait_for_events(engine::Engine& e, Receiver<engine::WatchEvent>& rx, engine::Duration wait,
                      const std::atomic<bool>& stop, Waits& waits) {
  for (;;) {
    const engine::Duration slice = std::min(wait, kStopGlance);
    Taken taken = take_events(e, rx, slice, waits);
    if (taken.woke != Woke::Timeout || slice == wait || stop.load()) return taken;
    wait = (engine::Instant{} + wait).since(engine::Instant{} + slice);
  }
}

Taken take_events(engine::Engine& e, Receiver<engine::WatchEvent>& rx, engine::Duration wait, Waits& waits) {
  auto first = waits.receive(rx, wait);
  if (!first) return {first.error() == NoValue::Closed ? Woke::Closed : Woke::Timeout, 0};
  e.on_watch_event(*first);
  Taken taken{Woke::Events, 1};
  for (size_t i = 0; i < kMoreEvents; ++i) {
    auto more = rx.try_receive();
    if (!more) break;
    e.on_watch_event(*more);
    ++taken.events;
  }
  return taken;
}

engine::EngineResult<void> drive_engine(engine::EngineOptions options, const std::atomic<bool>& stop,
                                        const Seams& seams, ErrorSlot* shown,
                                        const AfterPass& after_pass) {
  struct Shown {
    ErrorSlot* slot;
    ~Shown() {
      if (slot) slot->set_trouble(std::nullopt);
    }
  } shown_while{shown};
  std::string root = options.root;
  // Looked at between chunks too, so that a big file arriving or going up
  // holds a stop back for seconds only.
  options.stop = &stop;
  auto opened = seams.open_engine(std::move(options), seams.engine_events(root));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<engine::Engine> engine = std::move(*opened);
  auto passed = [&] {
    if (after_pass) after_pass(*engine);
  };
  passed();

  auto [tx, rx] = make_channel<engine::WatchEvent>();
  auto started = seams.start_watcher(engine->root(), std::move(tx));
  if (!started)
    return std::unexpected(
        engine::EngineError{engine::EngineError::Kind::Other, "watching " + engine->root() + ": " +
                                                                  engine::watch_failure_text(started.error())});
  WatcherGuard watcher(std::move(*started));

  if (auto s = engine->start(); !s) return std::unexpected(std::move(s.error()));
  first_steps(*engine);
  passed();

  for (;;) {
    if (stop.load()) {
      finish(*engine, watcher);
      return {};
    }
    // The root is no longer the folder opened: a new start finds out what it
    // is now, under the lock of the folder it leads to.
    if (std::optional<std::string> why = engine->stop_reason()) {
      finish(*engine, watcher);
      return std::unexpected(engine::EngineError{engine::EngineError::Kind::Other, std::move(*why)});
    }
    pass(*engine);
    if (shown) shown->set_trouble(engine->state_unwritable());
    passed();
    if (engine->stop_reason()) continue;
    if (wait_for_events(*engine, rx, next_wait(*engine), stop, *seams.waits).woke == Woke::Closed) {
      finish(*engine, watcher);
      return std::unexpected(engine::EngineError{engine::EngineError::Kind::Other, std::string(kWatcherStopped)});
    }
  }
}

}  // namespace kr::runner
