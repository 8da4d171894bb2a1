/*
 * Keeps the sync threads of the configured folders: a map entry holds each one's stop flag, thread
 * handle and error slot, and the thread runs run_folder, which opens an engine, drives it and
 * retries after failures. The free functions change the map under its mutex and leave the waiting
 * to their callers or to the new thread. A Life passes from a runner to its successor, so that the
 * successor can wait its turn. Status flows the other way: the engine's thread publishes snapshots
 * in a FactsSlot, and readers take them without touching the database.
 */
#include "app/runner/runner.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "account/connection.h"
#include "app/home/config.h"
#include "app/home/crash.h"
#include "app/home/log.h"
#include "common/error.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "engine/state/state_db.h"
#include "platform/fs.h"
#include "platform/thread_name.h"
#include "scan/own_data.h"

namespace kr::runner {

namespace {

// The components that count: no empty ones (repeated or trailing "/"), no ".".
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so they are valid only as long as the caller's text.
  // "/a//./Work/" gives "a" and "Work".
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

void thread_main(std::string path, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ErrorSlot> slot,
                 std::shared_ptr<const Life> previous, std::shared_ptr<Life> life, std::shared_ptr<const Seams> seams,
                 std::shared_ptr<FactsSlot> facts, uint64_t turn) {
  // Marks the life ended on the way out, after run_folder has returned and its engine is gone.
  // Without it a successor, or the map's destructor, would wait for ever.
  struct Ended {
    Life& life;
    ~Ended() { life.end(); }
  } ended{*life};
  platform::set_thread_name("sync " + path);
  // The runner before this one on the folder may still be shutting its
  // engine down: two engines must never run on one folder.
  if (previous) previous->wait();
  run_folder(path, *stop, *slot, *seams, facts.get(), turn);
}

// An exception that did not come through kr::fatal has no crash report yet.
std::string crash_text(const Seams& seams, std::string_view what) {
  seams.crash_report(what);
  return std::string(kEngineCrashed);
}

}  // namespace

// A relative path sorts before an absolute one; components() drops the leading "/", so without
// this test "a" and "/a" would be one key. Comparing by component also puts "/a/b" before "/a-b",
// where a comparison by bytes would do the opposite.
bool PathLess::operator()(std::string_view a, std::string_view b) const {
  bool abs_a = a.starts_with('/'), abs_b = b.starts_with('/');
  if (abs_a != abs_b) return abs_b;
  auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// Nothing clears this text: it stays through later engine starts until another failure replaces it
// or a new runner brings a new slot.
void ErrorSlot::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

void ErrorSlot::set_trouble(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  trouble_ = std::move(text);
}

std::optional<std::string> ErrorSlot::trouble() const {
  std::lock_guard lock(mu_);
  return trouble_;
}

// Each query stands alone: one that fails leaves its field empty or zero and the others are still
// read. A failed status read gives an empty map, so both totals are then counted from the rows.
FolderFacts read_facts(state::StateDb& db) {
  FolderFacts f;
  f.status = db.status_all().value_or(std::unordered_map<std::string, std::string>{});
  if (auto d = db.meta_get(state::meta::device_name); d && *d) f.device_name = **d;
  if (auto l = db.meta_get(state::meta::repo_location); l && *l) f.location = **l;
  if (!f.status.contains(std::string(state::status::tracked_files)))
    if (auto t = db.tracked_totals()) f.tracked = *t;
  if (!f.status.contains(std::string(state::status::unuploaded_files)))
    if (auto u = db.unuploaded_totals()) f.unuploaded = *u;
  if (auto c = db.conflict_copies()) f.conflicts = c->size();
  return f;
}

// Raising the turn shuts the previous runner out: once it is 2, a set or engine_ended that arrives
// with turn 1 changes nothing.
uint64_t FactsSlot::next_turn() {
  std::lock_guard lock(mu_);
  end_heartbeat();
  return ++turn_;
}

uint64_t FactsSlot::turn() const {
  std::lock_guard lock(mu_);
  return turn_;
}

// The snapshot is built before the lock is taken and never changed after it is published, so a
// reader may keep the pointer it got for as long as it likes.
void FactsSlot::set(FolderFacts facts, uint64_t turn) {
  auto shared = std::make_shared<const FolderFacts>(std::move(facts));
  std::lock_guard lock(mu_);
  if (turn == turn_) facts_ = std::move(shared);
}

std::shared_ptr<const FolderFacts> FactsSlot::get() const {
  std::lock_guard lock(mu_);
  return facts_;
}

void FactsSlot::engine_ended(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (turn == turn_) end_heartbeat();
}

// Expects mu_ to be held by the caller. It changes a copy, because readers may still hold the
// published snapshot.
void FactsSlot::end_heartbeat() {
  if (!facts_) return;
  auto ended = std::make_shared<FolderFacts>(*facts_);
  ended->status[std::string(state::status::heartbeat_ms)] = "0";
  facts_ = std::move(ended);
}

// The flag is set under the mutex so that a waiter cannot test it, find it false and then miss the
// notification.
void Life::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool Life::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Life::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

// Answers with the flag itself, so a life that has already ended gives true even with a limit of
// zero.
bool Life::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

// The thread held so far must be joined or detached first: assigning over a joinable std::thread
// terminates the program.
RunnerThread& RunnerThread::operator=(RunnerThread&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
    life_ = std::move(other.life_);
  }
  return *this;
}

RunnerThread::~RunnerThread() { release(); }

void RunnerThread::release() {
  // This test comes first because a handle that was moved from has no life_ left to ask.
  if (!thread_.joinable()) return;
  // A thread past its end only has its return left.
  if (life_->ended()) thread_.join();
  else thread_.detach();
}

void RunnerThread::join() {
  if (thread_.joinable()) thread_.join();
}

// The life ends just before the thread returns, so the join after a successful wait is short.
bool RunnerThread::join_for(std::chrono::milliseconds limit) {
  if (!life_->wait_for(limit)) return false;
  join();
  return true;
}

RunnerMap::RunnerMap(std::shared_ptr<const Seams> seams)
    : seams_(seams ? std::move(seams) : std::make_shared<const Seams>(system_seams())) {}

// Joins the threads still in the map, then waits for those whose handles stop() gave out, which
// may have been detached and can be followed only through their Life.
RunnerMap::~RunnerMap() {
  std::vector<RunnerThread> threads = close(*this);
  for (RunnerThread& t : threads) t.join();
  for (auto& [path, life] : finishing_) life->wait();
}

// Expects mu_ to be held. Dropping an ended life loses nothing, since waiting for it would return
// at once.
void RunnerMap::prune_finishing() {
  std::erase_if(finishing_, [](const auto& entry) { return entry.second->ended(); });
}

// Expects mu_ to be held. Only sets the flags and hands the threads out; waiting for them is up to
// the caller, after the lock is released.
std::vector<RunnerThread> RunnerMap::take_all() {
  std::vector<RunnerThread> out;
  prune_finishing();
  for (auto& [path, handle] : runners_) {
    handle.stop->store(true);
    // Copied before the thread is moved out on the next line, which would leave the handle without
    // its life.
    finishing_[path] = handle.thread->life();
    out.push_back(std::move(*handle.thread));
  }
  runners_.clear();
  return out;
}

void start(RunnerMap& map, std::string_view path) {
  std::lock_guard lock(map.mu_);
  if (map.closed_) return;
  std::shared_ptr<const Life> previous;
  auto it = map.runners_.find(path);
  if (it != map.runners_.end()) {
    // A runner pausing between two engine starts is alive too, so this does not cut its back-off
    // short.
    if (!it->second.thread->finished()) return;
    previous = it->second.thread->life();
  } else {
    map.prune_finishing();
    if (auto f = map.finishing_.find(path); f != map.finishing_.end()) {
      previous = f->second;
      // The new runner carries this life from here on and ends only after it, so waiting for the
      // new one covers both.
      map.finishing_.erase(f);
    }
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<ErrorSlot>();
  auto life = std::make_shared<Life>();
  std::shared_ptr<FactsSlot>& facts = map.facts_[std::string(path)];
  if (!facts) facts = std::make_shared<FactsSlot>();
  std::thread thread;
  try {
    // The thread gets its own copies and shared pointers, nothing that refers to the map, so it
    // can outlive its entry. next_turn runs here, before the thread exists, so the predecessor can
    // no longer write facts.
    thread = std::thread(thread_main, std::string(path), stop, slot, std::move(previous), life, map.seams_, facts,
                         facts->next_turn());
  } catch (const std::system_error&) {
    fatal("starting a thread");
  }
  RunnerHandle handle{std::move(stop), RunnerThread(std::move(thread), std::move(life)), std::move(slot)};
  // Replacing a finished entry joins its old thread through RunnerThread's assignment, which is
  // brief because that life has ended.
  if (it != map.runners_.end()) it->second = std::move(handle);
  else map.runners_.emplace(std::string(path), std::move(handle));
}

std::optional<RunnerThread> stop(RunnerMap& map, std::string_view path) {
  RunnerHandle handle;
  {
    std::lock_guard lock(map.mu_);
    auto it = map.runners_.find(path);
    if (it == map.runners_.end()) return std::nullopt;
    handle = std::move(it->second);
    map.prune_finishing();
    // Recorded under the same lock that removes the entry, so a start() that follows finds the
    // life to wait for.
    map.finishing_[it->first] = handle.thread->life();
    map.runners_.erase(it);
  }
  // Set outside the lock without harm to a start() that slips in between: that runner has a flag
  // of its own.
  handle.stop->store(true);
  return std::move(handle.thread);
}

std::vector<RunnerThread> stop_all(RunnerMap& map) {
  std::lock_guard lock(map.mu_);
  return map.take_all();
}

std::vector<RunnerThread> close(RunnerMap& map) {
  std::lock_guard lock(map.mu_);
  // Set under the same lock as take_all, so no runner can be started between the two and be
  // missed.
  map.closed_ = true;
  return map.take_all();
}

bool is_running(RunnerMap& map, std::string_view path) {
  std::lock_guard lock(map.mu_);
  auto it = map.runners_.find(path);
  return it != map.runners_.end() && !it->second.thread->finished();
}

std::optional<std::string> last_error(RunnerMap& map, std::string_view path) {
  std::shared_ptr<ErrorSlot> slot;
  {
    std::lock_guard lock(map.mu_);
    auto it = map.runners_.find(path);
    if (it == map.runners_.end()) return std::nullopt;
    // The shared pointer keeps the slot alive once the map's lock is released, even if the entry
    // is taken out meanwhile.
    slot = it->second.last_error;
  }
  return slot->get();
}

std::optional<std::string> trouble(RunnerMap& map, std::string_view path) {
  std::shared_ptr<ErrorSlot> slot;
  {
    std::lock_guard lock(map.mu_);
    auto it = map.runners_.find(path);
    if (it == map.runners_.end() || it->second.thread->finished()) return std::nullopt;
    slot = it->second.last_error;
  }
  return slot->trouble();
}

std::shared_ptr<const FolderFacts> facts(RunnerMap& map, std::string_view path) {
  std::shared_ptr<FactsSlot> slot;
  {
    std::lock_guard lock(map.mu_);
    auto it = map.facts_.find(path);
    if (it == map.facts_.end()) return nullptr;
    slot = it->second;
  }
  return slot->get();
}

void remember_facts(RunnerMap& map, std::string_view path, FolderFacts facts) {
  std::shared_ptr<FactsSlot> slot;
  {
    std::lock_guard lock(map.mu_);
    std::shared_ptr<FactsSlot>& kept = map.facts_[std::string(path)];
    if (kept && kept->get()) return;  // a runner's reading is newer
    if (!kept) kept = std::make_shared<FactsSlot>();
    slot = kept;
  }
  // In a slot no runner has used the turn is 0, which set() accepts as the current one.
  slot->set(std::move(facts), slot->turn());
}

std::vector<std::string> configured_folders() {
  static std::mutex mu;
  static std::vector<std::string> last;
  std::vector<uint8_t> bytes;
  std::error_code ec = platform::read_file(config::config_path(), bytes);
  std::lock_guard lock(mu);
  // A missing file means no folders and empties the list; any other read error leaves the last
  // list as it was.
  if (ec == std::errc::no_such_file_or_directory) {
    last.clear();
  } else if (!ec) {
    // Parsed, never loaded: loading sets a damaged file aside.
    if (auto c = config::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
      // Emptied only once parsing has succeeded, so a half-written file keeps the earlier list.
      last.clear();
      for (const config::FolderConfig& f : c->folders) last.push_back(config::normalize_path(f.path));
    }
  }
  return last;
}

engine::EngineOptions engine_options(std::string_view path) {
  engine::EngineOptions o;  // its defaults are the shell's values
  o.root = std::string(path);
  o.state_path = engine::state_db_path(path);
  return o;
}

void run_folder(const std::string& path, const std::atomic<bool>& stop, ErrorSlot& last_error, const Seams& seams,
                FactsSlot* facts, uint64_t turn) {
  const std::string prefix = "[" + path + "] ";
  // Read again only once the engine's connection changed something (its
  // heartbeat does every few seconds while it runs).
  std::optional<int64_t> read_at;
  AfterPass keep_facts = [&](engine::Engine& e) {
    if (!facts) return;
    state::StateDb* db = e.status_db();
    if (!db || (read_at && *read_at == db->changes_made())) return;
    // Noted before the read, so that a change counted while reading leads to another read after
    // the next pass.
    read_at = db->changes_made();
    facts->set(read_facts(*db), turn);
  };
  // A folder just added shows its device and vault (as "starting") before its
  // engine opens.
  if (facts && !facts->get())
    if (std::string db_path = engine::state_db_path(path); !db_path.empty())
      if (auto db = state::open_read_only(db_path)) {
        facts->set(read_facts(*db), turn);
        facts->engine_ended(turn);  // a heartbeat it left is no engine of ours
      }
  // Never reset: a folder that keeps failing is retried every 300 s.
  uint64_t backoff_secs = kFirstBackoff.secs;
  for (;;) {
    // Also catches a stop that came while this thread was still waiting for its predecessor to
    // end.
    if (stop.load()) return;
    seams.log(prefix + "engine starting");
    engine::EngineOptions options = engine_options(path);
    std::string failure;
    try {
      // The order of this chain matters: each step runs only if those before it raised no
      // objection, and the engine is opened in the last branch alone.
      if (scan::own_folder_holding(path)) {
        // Set up before it lay there: the program's state and keys never sync.
        failure = std::string(scan::kInsideOwnData);
      } else if (std::error_code moved = engine::restore_text_state_folder(path)) {
        // Before the tie is read, which is in the state folder that moves; a
        // failed move opens no engine, which would make a new, empty state in
        // its place.
        failure = moved == std::errc::device_or_resource_busy
                      ? std::string(engine::kAnotherEngine)
                      : AppError::os(moved).context("moving the folder's state back to the name it is configured by").text();
      } else if (auto link = seams.load_vault(path); !link) {
        failure = link.error().text();
      } else {
        if (*link) options.vault = std::move(**link);
        // The number belongs to the last engine's connection; a new one could show the same count,
        // and its first facts would be skipped.
        read_at.reset();
        // Ends the heartbeat when the drive is over, by a return or an exception, so the facts
        // don't show a live engine during the back-off.
        struct Ended {
          FactsSlot* facts;
          uint64_t turn;
          ~Ended() {
            if (facts) facts->engine_ended(turn);
          }
        } ended{facts, turn};
        auto driven = drive_engine(std::move(options), stop, seams, &last_error, keep_facts);
        // drive_engine succeeds only when the stop flag was set, so this ends the runner instead
        // of retrying.
        if (driven) {
          seams.log(prefix + "engine stopped");
          return;
        }
        failure = driven.error().text();
      }
    } catch (const FatalError&) {
      failure = kEngineCrashed;  // the fatal hook has written the report
    } catch (const std::exception& e) {
      failure = crash_text(seams, e.what());
    } catch (...) {
      failure = crash_text(seams, "an exception that is not a std::exception");
    }
    seams.log(prefix + "engine stopped: " + failure);
    last_error.set(std::move(failure));
    // Sleeps in short steps so that a stop is noticed within about one of them: 5 s is 5000 / 200
    // = 25 steps, 300 s is 1500.
    for (uint64_t steps = backoff_secs * 1000 / kBackoffStep.total_millis_saturated(); steps > 0; --steps) {
      if (stop.load()) return;
      seams.waits->sleep(kBackoffStep);
    }
    // Halving the cap before doubling keeps the result within it: 5, 10, 20, 40, 80, 160, then
    // min(160, 150) * 2 = 300, where it stays.
    backoff_secs = std::min(backoff_secs, kBackoffCapSecs / 2) * 2;
  }
}

Seams system_seams() {
  Seams s;
  s.open_engine = [](engine::EngineOptions o, engine::EventCallback cb) {
    return engine::Engine::open(std::move(o), std::move(cb));
  };
  s.start_watcher = [](const std::string& root,
                       Sender<engine::WatchEvent> tx) -> std::expected<StopWatcher, std::error_code> {
    auto w = engine::Watcher::start(root, std::move(tx));
    if (!w) return std::unexpected(w.error());
    // std::function needs a callable that can be copied; through the shared pointer all copies
    // stop the same watcher, which lives as long as the last of them.
    auto watcher = std::make_shared<engine::Watcher>(std::move(*w));
    return StopWatcher([watcher] { watcher->stop(); });
  };
  s.load_vault = [](std::string_view folder) -> AppResult<std::optional<engine::VaultLink>> {
    auto conn = account::load(folder);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return std::nullopt;
    return (*conn)->link();
  };
  s.engine_events = [](const std::string& root) { return diag::engine_callback(root); };
  s.log = [](std::string_view line) { diag::log(line); };
  s.crash_report = [](std::string_view message) { diag::write_crash_report({message, {}, 0}); };
  s.waits = real_waits();
  return s;
}

}  // namespace kr::runner
