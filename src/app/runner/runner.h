// Folder runners: one thread per configured folder that is not paused, named
// "sync {path}", which opens the folder's engine, drives it until it is told
// to stop, and after a failure starts it again after a pause that grows from
// 5 s to 300 s.
//
//   runner::RunnerMap runners;                   // AppState::runners
//   runner::start(runners, "/home/me/Code");     // nothing while one is alive
//   runner::is_running(runners, path); runner::last_error(runners, path);
//   auto t = runner::stop(runners, path);        // stop flag set; wait or let go
//   auto all = runner::close(runners);           // quit: every runner stopped, none started again
//   runner::facts(runners, path);                // what the folder's runner last read of its status
//
// Two engines never run on one folder: a runner started while the previous
// one for its folder is still finishing (stopped, not yet ended) waits for it
// to end before its first engine start. The engine's own lock on its state
// folder is the backstop.
//
// Keys are folder paths as the configuration holds them, compared component
// by component: repeated and trailing "/" and "." components don't count,
// letter case does. The map's lock is held only for the map operation, never
// while a thread is waited for or an engine runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/runner/drive.h"
#include "engine/lib/options.h"

namespace kr::runner {

inline constexpr engine::Duration kFirstBackoff = engine::Duration::seconds(5);
inline constexpr uint64_t kBackoffCapSecs = 300;
inline constexpr std::string_view kEngineCrashed = "the sync engine crashed; a crash report was saved";

// Whether two configured paths name one runner.
struct PathLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// The text of a runner's most recent failure, shared with its thread.
// Beside it, what the running engine cannot do for now (its state database
// refuses to record), which the folder's status shows while it lasts.
class ErrorSlot {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;
  void set_trouble(std::optional<std::string> text);
  std::optional<std::string> trouble() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_, trouble_;
};

// What a folder's state database said when its runner last read it, on the
// engine's thread: the window's status is made from it and never opens a
// database of its own while engines start.
struct FolderFacts {
  std::unordered_map<std::string, std::string> status;
  std::optional<std::string> device_name, location;
  // Counted row by row, only while the status holds no totals yet.
  std::optional<std::pair<int64_t, int64_t>> tracked, unuploaded;
  size_t conflicts = 0;
};

// Reads the facts through the given connection.
FolderFacts read_facts(state::StateDb& db);

// A folder's facts, shared by its runners (one after another) and the window.
// Each runner writes them in a turn of its own: a runner stopped but still
// finishing never writes over its successor's.
class FactsSlot {
 public:
  // A new runner's turn: until it reads, the facts kept show no heartbeat.
  uint64_t next_turn();
  uint64_t turn() const;
  void set(FolderFacts facts, uint64_t turn);
  std::shared_ptr<const FolderFacts> get() const;
  // The engine ended: its heartbeat is over, as its final status says.
  void engine_ended(uint64_t turn);

 private:
  void end_heartbeat();

  mutable std::mutex mu_;
  std::shared_ptr<const FolderFacts> facts_;
  uint64_t turn_ = 0;
};

// Whether a runner thread has ended; shared by its handle, the map and the
// runner that follows it on the same folder.
class Life {
 public:
  void end();
  bool ended() const;
  void wait() const;
  // Whether it ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

// A runner's thread. Dropping a handle whose thread still runs lets the
// thread go on to its end on its own.
class RunnerThread {
 public:
  RunnerThread(std::thread thread, std::shared_ptr<const Life> life)
      : thread_(std::move(thread)), life_(std::move(life)) {}
  RunnerThread(RunnerThread&&) noexcept = default;
  RunnerThread& operator=(RunnerThread&& other) noexcept;
  ~RunnerThread();

  bool finished() const { return life_->ended(); }
  void join();
  // Joins the thread when it ends within `limit` and answers whether it did;
  // otherwise the handle still holds it (dropping it lets it go on to its end).
  bool join_for(std::chrono::milliseconds limit);
  // For the quit's waiter, which polls.
  std::shared_ptr<const Life> life() const { return life_; }

 private:
  void release();

  std::thread thread_;
  std::shared_ptr<const Life> life_;
};

struct RunnerHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<RunnerThread> thread;
  std::shared_ptr<ErrorSlot> last_error;
};

class RunnerMap {
 public:
  // Seams for tests; the real engine, watcher, account, log and time otherwise.
  explicit RunnerMap(std::shared_ptr<const Seams> seams = nullptr);
  // Stops every runner it knows of and waits for their threads, those of
  // runners already taken out included: nothing outlives the map.
  ~RunnerMap();
  RunnerMap(const RunnerMap&) = delete;
  RunnerMap& operator=(const RunnerMap&) = delete;

 private:
  friend void start(RunnerMap&, std::string_view);
  friend std::optional<RunnerThread> stop(RunnerMap&, std::string_view);
  friend std::vector<RunnerThread> stop_all(RunnerMap&);
  friend std::vector<RunnerThread> close(RunnerMap&);
  friend bool is_running(RunnerMap&, std::string_view);
  friend std::optional<std::string> last_error(RunnerMap&, std::string_view);
  friend std::optional<std::string> trouble(RunnerMap&, std::string_view);
  friend std::shared_ptr<const FolderFacts> facts(RunnerMap&, std::string_view);
  friend void remember_facts(RunnerMap&, std::string_view, FolderFacts);

  void prune_finishing();
  std::vector<RunnerThread> take_all();

  std::shared_ptr<const Seams> seams_;
  std::mutex mu_;
  std::map<std::string, RunnerHandle, PathLess> runners_;
  // The last runner taken out per folder whose thread may still run: the
  // next runner for the folder waits for it.
  std::map<std::string, std::shared_ptr<const Life>, PathLess> finishing_;
  // Kept past each runner: a paused folder still shows what it last said.
  std::map<std::string, std::shared_ptr<FactsSlot>, PathLess> facts_;
  bool closed_ = false;
};

// Starts a runner for the folder unless one is alive (a finished entry is
// replaced). Does nothing once the map is closed.
void start(RunnerMap& map, std::string_view path);
// Takes the folder's entry out and sets its stop flag; none without an entry.
std::optional<RunnerThread> stop(RunnerMap& map, std::string_view path);
// Takes every entry out and sets every stop flag.
std::vector<RunnerThread> stop_all(RunnerMap& map);
// stop_all, and no runner is started from now on (the program is quitting).
std::vector<RunnerThread> close(RunnerMap& map);
bool is_running(RunnerMap& map, std::string_view path);
std::optional<std::string> last_error(RunnerMap& map, std::string_view path);
// What the folder's running engine cannot do for now; none while it can.
std::optional<std::string> trouble(RunnerMap& map, std::string_view path);
// None before any runner of the folder read them (nor remember_facts kept some).
std::shared_ptr<const FolderFacts> facts(RunnerMap& map, std::string_view path);
// For a folder no runner has read yet (one paused since the start).
void remember_facts(RunnerMap& map, std::string_view path, FolderFacts facts);

// Every folder "app.json" names now, paused ones included, as absolute
// paths: the synced folders whose contents the engines' git never trusts.
// Read afresh at each call; a file that cannot be read or parsed gives the
// list last read.
std::vector<std::string> configured_folders();

// The engine options of a folder with the shell's values.
engine::EngineOptions engine_options(std::string_view path);

// The runner thread's body: engine starts, failures and back-off, until the
// stop flag is seen.
// `facts` (when given) is kept current from each engine's status, in `turn`.
void run_folder(const std::string& path, const std::atomic<bool>& stop, ErrorSlot& last_error, const Seams& seams,
                FactsSlot* facts = nullptr, uint64_t turn = 0);

}  // namespace kr::runner
