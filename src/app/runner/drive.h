// The engine driver: the one place that knows the order in which a folder's
// engine is stepped. The folder runner drives its engines through it, and so
// do the tests and benchmarks that run an engine without the shell.
//
//   auto r = runner::drive_engine(options, stop, seams);   // until stop, or the error that ended it
//
// or, for a caller that owns the engine and its clock:
//
//   engine->start(); runner::first_steps(*engine);
//   loop: runner::pass(*engine); runner::take_events(*engine, rx, runner::next_wait(*engine), waits);
//
// Time is reached only through Waits, so a test moves it by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/app_error.h"
#include "common/channel.h"
#include "engine/lib/engine.h"

namespace kr::runner {

// A wake takes the event waited for and at most this many more already queued.
inline constexpr size_t kMoreEvents = 10000;
// One step of the back-off: the stop flag is looked at between steps.
inline constexpr engine::Duration kBackoffStep = engine::Duration::millis(200);
// The stop flag is looked at this often while an idle runner sleeps.
inline constexpr engine::Duration kStopGlance = engine::Duration::millis(500);

inline constexpr std::string_view kWatcherStopped = "the watcher stopped; is the folder still there?";

// How the driver and the runner spend time.
class Waits {
 public:
  virtual ~Waits() = default;
  // One watch event, waiting at most `timeout` for it.
  virtual std::expected<engine::WatchEvent, NoValue> receive(Receiver<engine::WatchEvent>& rx,
                                                            engine::Duration timeout) = 0;
  virtual void sleep(engine::Duration d) = 0;
};

// The real clock: receive_for and sleep_for.
std::shared_ptr<Waits> real_waits();

// What a started watcher leaves behind: how to stop it (and wait for its
// thread). Dropping it without calling stop leaves the watcher running.
using StopWatcher = std::function<void()>;

// What the runner reaches outside itself. system_seams() gives the real ones;
// tests replace some.
struct Seams {
  std::function<engine::EngineResult<std::unique_ptr<engine::Engine>>(engine::EngineOptions, engine::EventCallback)>
      open_engine;
  std::function<std::expected<StopWatcher, std::error_code>(const std::string& root, Sender<engine::WatchEvent>)>
      start_watcher;
  // The folder's vault link; none when the folder is not tied to a vault.
  std::function<AppResult<std::optional<engine::VaultLink>>(std::string_view folder)> load_vault;
  // The engine's event callback for a folder root.
  std::function<engine::EventCallback(const std::string& root)> engine_events;
  std::function<void(std::string_view line)> log;
  // Leaves a crash report for an exception that did not come through the
  // fatal hook (which writes its own).
  std::function<void(std::string_view message)> crash_report;
  std::shared_ptr<Waits> waits;
};

// Engine::open, Watcher::start, account::load, the log's engine callback,
// diag::log, crash reports and real time.
Seams system_seams();

// After Engine::start: the whole folder scanned, queued incoming versions
// applied, unfinished uploads queued again.
void first_steps(engine::Engine& e);

// One pass: rescan, inbox, capture, upload, pull, refresh, status.
void pass(engine::Engine& e);

// Until the next settle deadline, at most the engine's idle_wait: an idle
// folder's runner sleeps until its engine's next timer.
engine::Duration next_wait(engine::Engine& e);

enum class Woke { Events, Timeout, Closed };

struct Taken {
  Woke woke = Woke::Timeout;
  size_t events = 0;
};

// Waits up to `wait` for one watch event and hands it to the engine, then
// hands over up to kMoreEvents more that are already queued.
Taken take_events(engine::Engine& e, Receiver<engine::WatchEvent>& rx, engine::Duration wait, Waits& waits);
// take_events over a long wait, in slices of at most kStopGlance: a stop ends
// the wait after the slice it came in.
Taken wait_for_events(engine::Engine& e, Receiver<engine::WatchEvent>& rx, engine::Duration wait,
                      const std::atomic<bool>& stop, Waits& waits);

// Opens the engine, starts the watcher and the engine, takes the first steps
// and runs passes until `stop` is set (success, after a clean shutdown and
// the final status) or the watcher ends (kWatcherStopped). An open, watcher
// or start failure is returned as it is, after what was opened is closed.
// With `shown`, what the engine cannot do for now is put there after each
// pass, and cleared when the drive ends. `after_pass`, when given, is called
// on the engine's thread once it opened, after its first steps and after
// every pass.
class ErrorSlot;
using AfterPass = std::function<void(engine::Engine&)>;
engine::EngineResult<void> drive_engine(engine::EngineOptions options, const std::atomic<bool>& stop,
                                        const Seams& seams, ErrorSlot* shown = nullptr,
                                        const AfterPass& after_pass = {});

}  // namespace kr::runner
