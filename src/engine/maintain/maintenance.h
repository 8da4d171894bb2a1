// The maintenance thread of a connected folder: the repository summary on
// every pass; journal compaction at most every compaction_interval; every
// cleanup_interval (timed across restarts by the meta value gc_last_ms) a
// cleanup cycle of history pruning, device registration and, on the one
// device the vault's recent devices elect, garbage collection.
//
//   Maintenance m = maintain::spawn(std::move(config));
//   while (auto msg = m.receiver().try_receive()) ...   // the engine's refresh
//   m.stop();                                           // at most about 2 s
//
// Whatever it drops or collects for age it judges with a held clock beside
// the wall clock (a count on the boot clock kept in meta across restarts),
// with the longest window lately in force, and not at all while the wall
// clock disagrees with other devices' stamps; see store::AgeJudgement.
//
// The thread has its own state-database connection and reaches the engine
// only through the channel. Only one maintenance thread works on a state
// folder at a time: a newer thread for the same state database waits for the
// step an older one is in, and the older one ends before its next step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/maintain/maintenance_vault.h"
#include "engine/maintain/message.h"
#include "engine/maintain/summary.h"
#include "engine/settle/clock.h"
#include "engine/state/state_db.h"

namespace kr::engine {

struct MaintenanceConfig {
  std::string device_id;
  std::string device_name;
  std::filesystem::path state_path;
  std::string root;
  Duration loop_cap = Duration::seconds(10);
  Duration fetch_interval = Duration::seconds(120);
  uint64_t compaction_min_segments = 500;
  Duration condemned_interval = Duration::seconds(300);
  Duration cleanup_interval = Duration::seconds(21600);
  Duration compaction_interval = Duration::seconds(600);
  maintain::GcOptions gc;
  std::shared_ptr<maintain::MaintenanceVault> vault;

  // Seams for tests. Null: the steady clock; state::now_ms.
  Clock* clock = nullptr;
  std::function<int64_t()> now_ms;
};

class Maintenance;

namespace maintain {

// Starts the thread "maintenance". A refused thread gives a handle without
// one, whose channel is already closed.
Maintenance spawn(MaintenanceConfig config);

inline constexpr Duration kStopWait = Duration::seconds(2);
inline constexpr Duration kStopPoll = Duration::millis(20);
inline constexpr int64_t kElectionWindowMs = 172800000;  // 48 hours
inline constexpr int64_t kFirstCleanupDelayMs = 600000;  // 10 minutes
// After finding the vault held by another device: a look again once that
// hold could have ended (its 30 minutes and a margin), so that a device
// that runs only briefly still takes over within the hold's length.
inline constexpr int64_t kHeldLookAgainMs = 1860000;  // 31 minutes
// Found held by another device at every look since this long ago, on the
// wall clock and on the held clock alike (so that neither a wall clock set
// forward nor a stretch the program did not run alone makes it long), the
// folder's status says since when.
inline constexpr int64_t kHeldLongMs = 86400000;     // a day
inline constexpr int64_t kHeldLongHeldMs = 3600000;  // two holds' length

// What the engine's handle and the thread share: the stop flag and the
// thread's parking place.
struct Control {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  uint64_t generation = 0;  // this thread's turn on its state folder
  std::string folder_key;

  // Wakes a park in progress, or makes the next one return at once.
  void unpark();
  // Whether it was woken (rather than the time passing).
  bool park_for(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// gc_last_ms as a signed decimal: an optional sign, one or more digits,
// nothing else, within 64 bits.
std::optional<int64_t> parse_ms(std::string_view text);

// The device that collects garbage: among those registered or seen at or
// after now_ms - 48 h, the smallest id by bytes.
std::optional<std::string> elect(const std::vector<DeviceRecord>& devices, int64_t now_ms);

// A lowered history window counts for judging by age only once it has held
// for the collector's grace on the held clock; until then the longer window
// it replaced stays in force, so a window lowered and raised again within
// the grace loses nothing.
struct WindowMemory {
  int64_t longest_s = -1;  // -1: no window seen yet
  int64_t lowered_s = -1;  // a lower setting seen since, or -1
  int64_t lowered_held_ms = 0;  // when it was first seen

  bool operator==(const WindowMemory&) const = default;
  static std::optional<WindowMemory> parse(std::string_view text);
  std::string text() const;
  // Takes in the current setting; gives the window that judging by age uses.
  std::chrono::seconds judge(std::chrono::seconds current, int64_t held_ms, int64_t grace_ms);
  // The window in force at least, as last judged.
  std::chrono::seconds floor() const { return std::chrono::seconds(std::max<int64_t>(longest_s, 0)); }
};

// A wall clock more than this far from another device's stamp disagrees.
inline constexpr int64_t kClockToleranceMs = 86400000;  // a day
// A stamp seen rising counts as a witness for this long on the held clock.
inline constexpr int64_t kWitnessFreshMs = kElectionWindowMs;

// What this device's wall clock is checked by: other devices' last-seen
// stamps in the vault's device records, each counted only after this device
// saw it rise (so the other device is alive and stamped it since this
// device last looked), for kWitnessFreshMs after that. The clock disagrees
// with the vault's records when a witness's stamp lies more than a day
// ahead of it, or when it runs more than a day ahead of a witness's stamp
// plus the held time since the rise. A first listing, or devices that stay
// silent, witness nothing.
struct ClockWitness {
  std::string id;
  int64_t seen_ms = 0;
  std::optional<int64_t> rose_held_ms;

  bool operator==(const ClockWitness&) const = default;
};
std::vector<ClockWitness> parse_witnesses(std::string_view text);
std::string witnesses_text(const std::vector<ClockWitness>& witnesses);
void observe_witnesses(std::vector<ClockWitness>& witnesses, const std::vector<DeviceRecord>& devices,
                       std::string_view me, int64_t held_ms);
bool clock_agrees(const std::vector<ClockWitness>& witnesses, int64_t now_ms, int64_t held_ms);

// One thread's work, pass by pass; run() drives it, tests call pass() on
// an injected clock.
class Worker {
 public:
  Worker(MaintenanceConfig& config, state::StateDb& db, MaintenanceSender& sender, Control& control);

  void pass();
  // How long to sleep between passes: until the next compaction or cleanup
  // is due, at most the summary's loop cap (the engine wakes the thread
  // sooner once it changed the state the summary reads).
  Duration sleep_bound() const;
  // False once a newer thread took the state folder over (or stop was asked
  // while waiting for it): the thread ends.
  bool still_ours() const;

 private:
  void compact();
  void cleanup_if_due();
  void cleanup_cycle(int64_t now);
  void collect_garbage();
  void note_held_elsewhere(int64_t now);
  void clear_held_elsewhere();
  void fail(std::string_view context, const store::Error& e);
  int64_t now_ms() const;
  // This device's held clock: counts from the boot clock, kept in meta
  // across restarts (the time the program is off is not counted).
  int64_t held_ms();
  // What judging by age relies on now: the held clock, the window floor,
  // and no judging by age at all while the wall clock disagrees.
  store::AgeJudgement age(int64_t now);
  WindowMemory window_memory();
  std::vector<ClockWitness> witnesses();
  template <class F>
  bool step(F&& f);

  MaintenanceConfig& config_;
  state::StateDb& db_;
  MaintenanceSender& sender_;
  Control& control_;
  Clock& clock_;
  SummaryState summary_;
  std::optional<Instant> last_compaction_;
  // When the next cleanup is due on the wall clock, as last read.
  std::optional<int64_t> cleanup_due_ms_;
  std::optional<std::pair<int64_t, Instant>> held_;  // a reading and its boot instant
  bool superseded_ = false;
};

// The thread body: opens the state database (ends silently when it cannot),
// then passes and sleeps until the stop flag is set.
void run(MaintenanceConfig config, MaintenanceSender sender, std::shared_ptr<Control> control);

}  // namespace maintain

class Maintenance {
 public:
  // A moved-from handle holds no thread, so its destruction stops nothing.
  Maintenance(Maintenance&& other) noexcept;
  Maintenance& operator=(Maintenance&& other) noexcept;
  ~Maintenance();

  // Receives without blocking with try_receive().
  MaintenanceReceiver& receiver() { return receiver_; }
  bool has_thread() const { return thread_.has_value(); }
  // The engine changed what the thread reads: its next pass comes now.
  void wake();

  // Sets the stop flag, wakes the thread and waits at most 2 s for it to
  // finish; then lets it go, finished or not. A thread inside a long step
  // ends by itself when the step returns; what it sends then is lost.
  // Whether the thread had finished (true also when there was none).
  bool stop();

 private:
  friend Maintenance maintain::spawn(MaintenanceConfig config);
  Maintenance() = default;

  MaintenanceReceiver receiver_;
  std::shared_ptr<maintain::Control> control_;
  std::optional<std::thread> thread_;
};

}  // namespace kr::engine
