/*
 * Runs the background upkeep of a state folder: it summarises repositories, compacts the journal,
 * prunes old versions and collects the vault's garbage, reporting over a channel. spawn claims the
 * folder under a new generation and starts run, which does a pass and then parks until work is due
 * or it is woken or stopped. Each step takes the folder's turn, so a thread that outlives its stop
 * does not work beside its successor. Cleanup times, witnesses and held time are kept in the state
 * and carry over a restart. Where the clock is in doubt, history is kept.
 */
#include "engine/maintain/maintenance.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include "engine/state/keys.h"
#include "platform/thread_name.h"

namespace kr::engine {

namespace maintain {

namespace {

// Which maintenance thread may work on a state folder: the newest one
// started for it, and only one step at a time. A step is the repository
// summary, a compaction or a cleanup cycle.
class FolderTurns {
 public:
  // Makes earlier generations of the folder stale at once. A thread inside a step still finishes
  // it and learns of its loss when it next asks.
  uint64_t enter(const std::string& key) {
    std::lock_guard lock(mu_);
    return ++slots_[key].generation;
  }

  // Waits until no other thread is inside a step on the folder. False when
  // a newer thread owns the folder, or stop was asked while waiting.
  bool begin(const std::string& key, uint64_t generation, const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    // The reference stays good while the wait gives up the lock: map entries do not move when
    // others are added, and none is erased here.
    Slot& slot = slots_[key];
    while (slot.busy) {
      if (stop.load() || slot.generation != generation) return false;
      // Only end notifies this condition. A stop or a newer generation does not, so the wait wakes
      // every 20 ms to look at them.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Asked again because the loop may not have run at all, or the folder may have changed hands
    // while the last step ended.
    if (slot.generation != generation || stop.load()) return false;
    slot.busy = true;
    return true;
  }

  // Only for a caller whose begin returned true; otherwise it would free a turn that another
  // thread holds.
  void end(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      slots_[key].busy = false;
    }
    cv_.notify_all();
  }

  bool current(const std::string& key, uint64_t generation) {
    std::lock_guard lock(mu_);
    return slots_[key].generation == generation;
  }

 private:
  struct Slot {
    uint64_t generation = 0;
    bool busy = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

FolderTurns& turns() {
  static FolderTurns* t = new FolderTurns;  // never destroyed: detached threads may outlive main
  return *t;
}

// Two spellings of one folder, through a link or "..", must give one key, or two threads could
// work on it at once. The weak form also resolves a state file that does not exist yet. If that
// fails, the path is tidied as text only.
std::string folder_key(const std::filesystem::path& state_path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(state_path, ec), ec);
  if (ec) p = std::filesystem::absolute(state_path, ec).lexically_normal();
  return p.parent_path().string();
}

// Capped at a quarter of the largest value, which leaves room to add such spans without overflow.
int64_t millis(Duration d) {
  return static_cast<int64_t>(std::min<uint64_t>(d.total_millis_saturated(), std::numeric_limits<int64_t>::max() / 4));
}

// now - x, saturating instead of overflowing.
int64_t minus(int64_t now, int64_t x) {
  int64_t out;
  // With a positive x the true result lies below the range, with a negative one above it. 0 never
  // overflows.
  if (__builtin_sub_overflow(now, x, &out)) return x > 0 ? std::numeric_limits<int64_t>::min()
                                                         : std::numeric_limits<int64_t>::max();
  return out;
}

void send_event(MaintenanceSender& sender, MaintenanceEvent event) {
  sender.send(MaintenanceMessage{std::move(event)});
}

}  // namespace

// The token is remembered, so a wake that comes while the thread is busy makes its next park
// return at once. Several wakes before a park count as one.
void Control::unpark() {
  {
    std::lock_guard lock(mu_);
    token_ = true;
  }
  cv_.notify_all();
}

bool Control::park_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  bool woken = cv_.wait_for(lock, d, [&] { return token_; });
  // Used up on a timeout too, so each park starts without an old wake. The result is true only
  // when a token was there.
  token_ = false;
  return woken;
}

// Strict, since the text comes from storage: an optional sign, then digits to the very end. "+5"
// gives 5, while "", "-", " 5" and "5x" give none, as does a number out of range.
std::optional<int64_t> parse_ms(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read without sign because the magnitude of the smallest int64_t is one more than the largest
  // one holds. That value is returned by name below, as negating it would overflow.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The smallest id among the devices active within the window wins, so devices that read the same
// records and agree on the time choose the same one without talking. With "b" and "c" active and
// "a" silent too long, "b" is chosen; with none active, nobody is.
std::optional<std::string> elect(const std::vector<DeviceRecord>& devices, int64_t now_ms) {
  int64_t since = minus(now_ms, kElectionWindowMs);
  std::optional<std::string> best;
  for (const auto& d : devices) {
    // The later of the two times counts, so a device that registered lately takes part even when
    // its last stamp is old.
    if (std::max(d.registered_ms, d.seen_ms) < since) continue;
    if (!best || d.id < *best) best = d.id;
  }
  return best;
}

std::optional<WindowMemory> WindowMemory::parse(std::string_view text) {
  WindowMemory m;
  const size_t a = text.find(' ');
  // A missing first space passes npos on to b, so the one check below covers both spaces. A third
  // space ends up in the last number, which then fails to parse.
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto longest = parse_ms(text.substr(0, a));
  auto lowered = parse_ms(text.substr(a + 1, b - a - 1));
  auto since = parse_ms(text.substr(b + 1));
  if (!longest || !lowered || !since || *longest < 0 || *lowered < -1) return std::nullopt;
  return WindowMemory{*longest, *lowered, *since};
}

std::string WindowMemory::text() const {
  return std::to_string(longest_s) + " " + std::to_string(lowered_s) + " " + std::to_string(lowered_held_ms);
}

// A longer window counts at once, a shorter one only after it has stood for the grace in held
// time. Say 100 is remembered: a setting of 40 starts the grace, a change to 30 starts it again,
// and going back to 100 forgets the lowering. A mistaken short setting can thus be undone before
// it costs history.
std::chrono::seconds WindowMemory::judge(std::chrono::seconds current, int64_t held_ms, int64_t grace_ms) {
  const int64_t s = current.count();
  // A negative longest_s means that nothing has been judged yet, so the first setting is taken as
  // it is.
  if (longest_s < 0 || s >= longest_s) {
    *this = WindowMemory{s, -1, 0};
    return current;
  }
  // A lower setting; another lower one (or a reset count) starts the grace again.
  if (lowered_s != s || lowered_held_ms > held_ms) lowered_s = s, lowered_held_ms = held_ms;
  if (store::held_since(held_ms, lowered_held_ms) >= grace_ms) *this = WindowMemory{s, -1, 0};
  return floor();
}

// One line per device: its id, its last stamp and the held time at which that stamp was seen to
// rise, or "-". A line that cannot be read is skipped and the others stay.
std::vector<ClockWitness> parse_witnesses(std::string_view text) {
  std::vector<ClockWitness> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline, and removing more than is left would be undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t a = line.find(' ');
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || a == 0) continue;
    auto seen = parse_ms(line.substr(a + 1, b - a - 1));
    if (!seen) continue;
    std::string_view rose = line.substr(b + 1);
    ClockWitness w{std::string(line.substr(0, a)), *seen, std::nullopt};
    if (rose != "-") {
      w.rose_held_ms = parse_ms(rose);
      // A damaged rise drops the whole witness. The next observation adds the device again with no
      // rise, so it cannot vouch for the clock until it is seen to stamp.
      if (!w.rose_held_ms) continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string witnesses_text(const std::vector<ClockWitness>& witnesses) {
  std::string out;
  for (const ClockWitness& w : witnesses) {
    out += w.id + " " + std::to_string(w.seen_ms) + " " +
           (w.rose_held_ms ? std::to_string(*w.rose_held_ms) : std::string("-")) + "\n";
  }
  return out;
}

// The list is built anew from the devices, so one that is gone is forgotten. This device is left
// out because its stamp would only repeat its own clock.
void observe_witnesses(std::vector<ClockWitness>& witnesses, const std::vector<DeviceRecord>& devices,
                       std::string_view me, int64_t held_ms) {
  std::vector<ClockWitness> next;
  for (const DeviceRecord& d : devices) {
    // Ids come from object names: one that would not survive the text form
    // witnesses nothing.
    if (d.id == me || d.id.empty() || d.id.find_first_of(" \n") != std::string::npos) continue;
    auto before = std::find_if(witnesses.begin(), witnesses.end(), [&](const ClockWitness& w) { return w.id == d.id; });
    // Starts with no rise, since a stamp seen for the first time may be of any age. Stamps 100,
    // 160, 160, 90 at held times 1, 2, 3, 4 give no rise, 2, 2 and no rise.
    ClockWitness w{d.id, d.seen_ms, std::nullopt};
    if (before != witnesses.end()) {
      // Only a rise shows the device stamping while this one watched; a stamp
      // that went back (a clock set right) waits for its next rise.
      if (d.seen_ms > before->seen_ms) w.rose_held_ms = held_ms;
      else if (d.seen_ms == before->seen_ms) w.rose_held_ms = before->rose_held_ms;
    }
    next.push_back(std::move(w));
  }
  witnesses = std::move(next);
}

// Each fresh witness bounds the clock: it should read no less than the stamp and no more than the
// stamp plus the held time since the rise, give or take the tolerance. A stamp of 1000000 that
// rose 60000 ago fits a clock between 1000000 and 1060000. One witness against it is enough; with
// no fresh witness nothing contradicts the clock and the answer is true.
bool clock_agrees(const std::vector<ClockWitness>& witnesses, int64_t now_ms, int64_t held_ms) {
  for (const ClockWitness& w : witnesses) {
    if (!w.rose_held_ms) continue;
    const int64_t since = store::held_since(held_ms, *w.rose_held_ms);
    if (since > kWitnessFreshMs) continue;
    if (minus(w.seen_ms, now_ms) > kClockToleranceMs) return false;          // behind the stamp
    if (minus(minus(now_ms, w.seen_ms), since) > kClockToleranceMs) return false;  // ahead of it
  }
  return true;
}

// Keeps references to all four arguments, so they must outlive the worker; run holds them in its
// own frame.
Worker::Worker(MaintenanceConfig& config, state::StateDb& db, MaintenanceSender& sender, Control& control)
    : config_(config),
      db_(db),
      sender_(sender),
      control_(control),
      clock_(config.clock ? *config.clock : steady_clock()),
      summary_(config.root, config.loop_cap, config.fetch_interval, clock_) {}

int64_t Worker::now_ms() const { return config_.now_ms ? config_.now_ms() : state::now_ms(); }

// A count of the time this worker has run, kept across restarts and independent of the wall clock.
// With 5000 stored, the first call gives 5000 and one 200 ms later gives 5200. Time between two
// runs is not counted, and a stored value that is negative or unreadable counts as 0.
int64_t Worker::held_ms() {
  const Instant boot = clock_.boot_now();
  if (!held_) {
    int64_t stored = 0;
    if (auto text = db_.meta_get(state::meta::held_ms); text && *text)
      stored = std::max<int64_t>(parse_ms(**text).value_or(0), 0);
    held_.emplace(stored, boot);
  }
  const int64_t step = millis(boot.since(held_->second));
  int64_t value;
  if (__builtin_add_overflow(held_->first, step, &value)) value = std::numeric_limits<int64_t>::max();
  held_.emplace(value, boot);
  (void)db_.meta_set(state::meta::held_ms, std::to_string(value));
  return value;
}

WindowMemory Worker::window_memory() {
  if (auto text = db_.meta_get(state::meta::history_window); text && *text)
    if (auto m = WindowMemory::parse(**text)) return *m;
  return {};
}

std::vector<ClockWitness> Worker::witnesses() {
  if (auto text = db_.meta_get(state::meta::clock_witnesses); text && *text) return parse_witnesses(**text);
  return {};
}

store::AgeJudgement Worker::age(int64_t now) {
  store::AgeJudgement a;
  a.held_ms = held_ms();
  // A clock the witnesses contradict could make young versions look old, so the floor then becomes
  // kKeepForever. held_ms is filled in either way, and cleanup_cycle relies on that.
  a.keep_floor = clock_agrees(witnesses(), now, *a.held_ms) ? window_memory().floor() : store::kKeepForever;
  return a;
}

bool Worker::still_ours() const {
  return !superseded_ && turns().current(control_.folder_key, control_.generation);
}

template <class F>
bool Worker::step(F&& f) {
  if (superseded_) return false;
  // A false begin means a stop or a newer thread. Only the second is remembered in superseded_,
  // which is never taken back and ends the loop in run.
  if (!turns().begin(control_.folder_key, control_.generation, control_.stop)) {
    if (!turns().current(control_.folder_key, control_.generation)) superseded_ = true;
    return false;
  }
  // Runs without the lock of FolderTurns, held off from others by the busy flag alone. f must not
  // call step itself: it would wait for its own turn to end.
  f();
  turns().end(control_.folder_key);
  return true;
}

void Worker::fail(std::string_view context, const store::Error& e) {
  // Shown with the folder until a clean-up goes through again.
  if (e == store::Error::Kind::Newer) (void)db_.status_set(state::status::cleanup_stopped, e.display());
  send_event(sender_, Failure{"", std::string(context) + ": " + e.display()});
}

// A step that was not allowed ends the pass, because this thread is stopping or replaced. An error
// inside a step is only reported, so a failed compaction does not hold up the cleanup.
void Worker::pass() {
  if (!step([&] { summarize_repos(summary_, *config_.vault, db_, sender_); })) return;
  if (!last_compaction_ || clock_.now().since(*last_compaction_) >= config_.compaction_interval)
    if (!step([&] { compact(); })) return;
  step([&] { cleanup_if_due(); });
}

void Worker::compact() {
  // Set before the work, so a failure waits a full interval too. It is not stored, so the first
  // pass after each start compacts.
  last_compaction_ = clock_.now();
  const int64_t now = now_ms();
  auto r = config_.vault->compact_journal(config_.device_id, config_.compaction_min_segments, config_.gc.keep, now,
                                          age(now));
  if (!r) return fail("compacting the journal", r.error());
  if (!*r) return;  // only the listing was read
  (void)db_.status_set(state::status::cleanup_stopped, "");
  send_event(sender_, Compacted{(*r)->entries, (*r)->objects_replaced});
}

void Worker::cleanup_if_due() {
  int64_t interval = millis(config_.cleanup_interval);
  int64_t now = now_ms();
  std::optional<int64_t> last;
  if (auto stored = db_.meta_get(state::meta::gc_last_ms); stored && *stored) last = parse_ms(**stored);
  if (!last) {
    // Stores a made-up last time that puts the first cleanup a short delay ahead. With an interval
    // of 1000, a delay of 300 and now 10000 it is 9300, so the cleanup is due at 10300. As it is
    // stored, a restart does not begin the delay again.
    last = minus(now, interval) + std::min<int64_t>(interval, kFirstCleanupDelayMs);
    (void)db_.meta_set(state::meta::gc_last_ms, std::to_string(*last));
  }
  // Stays empty when a cycle runs now; sleep_bound then goes by the other limits and the next pass
  // works out the new time.
  cleanup_due_ms_.reset();
  if (minus(now, *last) >= interval) return cleanup_cycle(now);
  cleanup_due_ms_ = *last > std::numeric_limits<int64_t>::max() - interval ? std::numeric_limits<int64_t>::max()
                                                                           : *last + interval;
}

// The order matters: the window is settled first, then this device registers so that the list read
// next can include it, then the witnesses are updated, and only an elected device whose clock they
// do not contradict collects. The start time is stored before all of it, so a failed cycle is not
// tried again at once.
void Worker::cleanup_cycle(int64_t now) {
  (void)db_.meta_set(state::meta::gc_last_ms, std::to_string(now));

  auto keep = config_.vault->keep_period(config_.gc.keep);
  if (keep) {
    WindowMemory window = window_memory();
    // Called for what it changes in window. The result must be stored before age is called, since
    // age reads the window back from the state.
    window.judge(*keep, held_ms(), config_.gc.grace.count());
    (void)db_.meta_set(state::meta::history_window, window.text());
    // Judged by the witnesses stored in the last cycle; the device list is read only further down.
    const store::AgeJudgement judged = age(now_ms());
    const std::chrono::seconds in_force = judged.window(*keep);
    (void)db_.prune_versions(store::history_cutoff_ms(now_ms(), in_force),
                             state::StateDb::HeldWindow{*judged.held_ms, store::window_ms(in_force)});
    (void)db_.meta_set(state::meta::history_days, std::to_string(keep->count() / 86400));
  } else {
    // Without a known period nothing is pruned here, but the rest of the cycle goes on.
    fail("version history", keep.error());
  }

  // A rename writes the new name into the state while this thread runs.
  std::string name = config_.device_name;
  if (auto stored = db_.meta_get(state::meta::device_name); stored && *stored && !(*stored)->empty()) name = **stored;
  if (auto r = config_.vault->register_device(config_.device_id, name); !r)
    fail("registering this device", r.error());

  auto devices = config_.vault->devices();
  if (!devices) return fail("cleanup", devices.error());
  std::vector<ClockWitness> seen_by = witnesses();
  observe_witnesses(seen_by, *devices, config_.device_id, held_ms());
  (void)db_.meta_set(state::meta::clock_witnesses, witnesses_text(seen_by));
  // A clock far ahead would see every other device as silent and elect
  // itself; one that disagrees with the records does not collect at all.
  if (!clock_agrees(seen_by, now_ms(), held_ms())) return;
  auto elected = elect(*devices, now_ms());
  // Only the elected device waits for another's hold, so one that is not elected drops its note of
  // waiting.
  if (!elected || *elected != config_.device_id) return clear_held_elsewhere();
  collect_garbage();
}

// The start of the wait is noted once, on the wall clock and in held time, and later calls measure
// from it. The status is set only when both have run long enough, so neither a clock that jumps
// nor a computer long switched off raises it alone.
void Worker::note_held_elsewhere(int64_t now) {
  const int64_t held = held_ms();
  std::optional<std::pair<int64_t, int64_t>> since;
  if (auto text = db_.meta_get(state::meta::cleanup_held_since); text && *text) {
    const std::string_view t = **text;
    const size_t space = t.find(' ');
    if (space != std::string_view::npos) {
      auto wall = parse_ms(t.substr(0, space));
      auto on_held = parse_ms(t.substr(space + 1));
      if (wall && on_held) since.emplace(*wall, *on_held);
    }
  }
  // A note that is missing or cannot be read starts the wait from now.
  if (!since) {
    since.emplace(now, held);
    (void)db_.meta_set(state::meta::cleanup_held_since, std::to_string(now) + " " + std::to_string(held));
  }
  if (minus(now, since->first) >= kHeldLongMs && minus(held, since->second) >= kHeldLongHeldMs)
    (void)db_.status_set(state::status::cleanup_held, std::to_string(since->first));
}

void Worker::clear_held_elsewhere() {
  (void)db_.meta_delete(state::meta::cleanup_held_since);
  (void)db_.status_set(state::status::cleanup_held, "");
}

// seen is loaded, handed to gc and stored again before the outcome is looked at, so changes gc
// made to it are kept even when the run failed.
void Worker::collect_garbage() {
  std::unordered_map<std::string, int64_t> seen;
  if (auto stored = db_.gc_seen()) seen = std::move(*stored);
  const int64_t now = now_ms();
  GcOptions options = config_.gc;
  options.age = age(now);
  auto stats = config_.vault->gc(config_.device_id, options, seen, now);
  (void)db_.replace_gc_seen(seen);
  if (!stats) return fail("cleanup", stats.error());
  if (stats->held_elsewhere) {
    // The vault's figures stay as last seen; the next look comes once the
    // other device's hold could have ended, not a whole interval later.
    const int64_t interval = millis(config_.cleanup_interval);
    // Replaces the time that cleanup_cycle stored. With an interval of 1000, a look again after
    // 200 and now 10000 it stores 9200, so the next try is due at 10200.
    const int64_t again = minus(now, interval) + std::min<int64_t>(interval, kHeldLookAgainMs);
    (void)db_.meta_set(state::meta::gc_last_ms, std::to_string(again));
    return note_held_elsewhere(now);
  }
  clear_held_elsewhere();
  (void)db_.status_set(state::status::cleanup_stopped, "");

  (void)db_.status_set(state::status::vault_stored_bytes, std::to_string(stats->bytes_stored));
  (void)db_.status_set(state::status::vault_live_bytes, std::to_string(stats->bytes_in_use));
  (void)db_.status_set(state::status::vault_checked_ms, std::to_string(now_ms()));

  // Added up before the jobs are moved into their message at the end; afterwards their sizes could
  // not be read. The report is sent ahead of the jobs.
  uint64_t repacked = 0;
  for (const auto& job : stats->repack) repacked += job.sealed.size();
  // A run that changed nothing sends no message, though its figures are already in the status.
  if (stats->packs_condemned + stats->packs_needed_again + stats->packs_deleted + repacked == 0) return;
  send_event(sender_, Cleanup{stats->packs_deleted, stats->bytes_deleted, stats->packs_condemned,
                              stats->packs_needed_again, repacked, stats->bytes_stored, stats->bytes_in_use});
  if (!stats->repack.empty()) sender_.send(MaintenanceMessage{std::move(stats->repack)});
}

// The shortest of the fixed limits and the time left to the next compaction and cleanup. With a
// compaction interval of 60 s and 45 s gone, the second limit is 15 s.
Duration Worker::sleep_bound() const {
  Duration bound = std::min({config_.loop_cap, config_.cleanup_interval, config_.compaction_interval});
  if (last_compaction_)
    bound = std::min(bound, (Instant{} + config_.compaction_interval).since(Instant{} + clock_.now().since(*last_compaction_)));
  // An overdue cleanup gives a negative difference. It is raised to 0 before the cast, which would
  // otherwise turn it into a huge wait.
  if (cleanup_due_ms_)
    bound = std::min(bound, Duration::millis(static_cast<uint64_t>(std::max<int64_t>(minus(*cleanup_due_ms_, now_ms()), 0))));
  return bound;
}

void run(MaintenanceConfig config, MaintenanceSender sender, std::shared_ptr<Control> control) {
  platform::set_thread_name("maintenance");
  // Declared before the database and the worker and so destroyed after them: once finished reads
  // true, this thread's state connection is closed. It also covers the early return below.
  struct Finish {
    Control& c;
    ~Finish() { c.finished.store(true); }
  } finish{*control};
  auto db = state::open(config.state_path);
  if (!db || !config.vault) return;
  Worker worker(config, *db, sender, *control);
  Clock& clock = config.clock ? *config.clock : steady_clock();
  while (!control->stop.load() && worker.still_ours()) {
    worker.pass();
    Instant deadline = clock.now() + worker.sleep_bound();
    while (!control->stop.load()) {
      // The time left is worked out anew after each park, because the configured clock need not
      // run in step with the one the park waits on. A wake leaves the wait early and leads to a
      // new pass, unless a stop was asked.
      Duration left = deadline.since(clock.now());
      if (left == Duration{}) break;
      if (control->park_for(std::chrono::seconds(left.secs) + std::chrono::nanoseconds(left.nanos))) break;
    }
  }
}

Maintenance spawn(MaintenanceConfig config) {
  Maintenance m;
  auto [tx, rx] = make_channel<MaintenanceMessage>();
  m.receiver_ = std::move(rx);
  m.control_ = std::make_shared<Control>();
  m.control_->folder_key = folder_key(config.state_path);
  // Taken here and not in the new thread, so an older thread is out of date by the time spawn
  // returns, and the order of the spawn calls decides who owns the folder.
  m.control_->generation = turns().enter(m.control_->folder_key);
  try {
    m.thread_.emplace(run, std::move(config), std::move(tx), m.control_);
  } catch (const std::system_error&) {
    // Runs without maintenance; the sending end went with the refused thread.
  }
  return m;
}

}  // namespace maintain

Maintenance::Maintenance(Maintenance&& other) noexcept
    : receiver_(std::move(other.receiver_)), control_(std::move(other.control_)), thread_(std::move(other.thread_)) {
  // A moved-from optional still holds an empty thread, and stop would call detach on it, which
  // throws.
  other.thread_.reset();
}

Maintenance& Maintenance::operator=(Maintenance&& other) noexcept {
  if (this != &other) {
    // The old thread must be let go first: assigning over a running std::thread ends the program.
    stop();
    receiver_ = std::move(other.receiver_);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

Maintenance::~Maintenance() { stop(); }

void Maintenance::wake() {
  if (control_) control_->unpark();
}

// Waits up to kStopWait and then detaches the thread whether or not it is done; the result tells
// which. A thread still at work keeps its share of the Control, sees the stop after its step and
// ends. A second call finds nothing left and returns true.
bool Maintenance::stop() {
  bool finished = true;
  if (control_) {
    // Set before the unpark, so the woken thread finds the stop and does not begin another pass.
    control_->stop.store(true);
    if (thread_) {
      control_->unpark();
      auto begin = std::chrono::steady_clock::now();
      auto bound = std::chrono::seconds(maintain::kStopWait.secs);
      auto poll = std::chrono::milliseconds(maintain::kStopPoll.total_millis_saturated());
      while (!control_->finished.load() && std::chrono::steady_clock::now() - begin < bound)
        std::this_thread::sleep_for(poll);
      finished = control_->finished.load();
    }
  }
  if (thread_) {
    thread_->detach();
    thread_.reset();
  }
  control_.reset();
  receiver_.close();
  return finished;
}

}  // namespace kr::engine
