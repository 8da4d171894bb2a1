// The runner's timing on a test engine and an injected clock, the runner map
// on real threads, and pause-then-resume on a real engine and vault.
#include "app/runner/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/error.h"
#include "engine/lib/location.h"
#include "engine/lib/root_identity.h"
#include "engine/state/state_db.h"
#include "platform/file_lock.h"
#include "scan/own_data.h"
#include "support/engine_harness.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::runner {
namespace {

namespace fs = std::filesystem;
using engine::Duration;
using engine::WatchEvent;
using engine::WatchKind;

// What the test engines did, in order, across every engine of one test.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::string> lines;  // the log
  std::vector<std::string> crash_reports;
  engine::ManualClock clock;
  std::atomic<int> opens{0};
  std::atomic<int> live{0}, most_live{0};
  size_t sleeps = 0;
  std::vector<Duration> waits;  // every wait for watch events
  // Hooks; each is given the number of the engine (1 for the first open).
  std::function<engine::EngineResult<void>(int)> open_result;
  std::function<engine::EngineResult<void>(int)> start_result;
  std::function<void(int)> on_capture;
  std::function<void(int)> on_shutdown;
  std::function<void(size_t)> on_sleep;                 // with the sleep's number
  std::function<void(size_t)> on_wait;                  // with the wait's number
  std::optional<Sender<WatchEvent>> watcher;            // the last watcher's sending end
  engine::SettleOptions settle;
  std::optional<std::string> unwritable;  // what the engines' state_unwritable() answers
  Duration idle = engine::kBusyWait;                    // the engines' idle_wait

  void note(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
    cv.notify_all();
  }
  size_t count(std::string_view what) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), what);
  }
  // Waits (in real time, for threads) until `what` was noted n times.
  bool wait_for(std::string_view what, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return static_cast<size_t>(std::count(calls.begin(), calls.end(), what)) >= n; });
  }
};

class TestEngine final : public engine::Engine {
 public:
  TestEngine(Script& s, int number, std::string root) : s_(s), number_(number), root_(std::move(root)), settle_(s.settle) {
    std::lock_guard lock(s_.mu);
    s_.most_live = std::max(s_.most_live.load(), ++s_.live);
  }
  ~TestEngine() override {
    --s_.live;
    s_.note("close");
  }
  engine::EngineResult<void> start() override {
    s_.note("start");
    if (s_.start_result) return s_.start_result(number_);
    return {};
  }
  void shutdown() override {
    s_.note("shutdown");
    if (s_.on_shutdown) s_.on_shutdown(number_);
  }
  void write_status(bool final) override { s_.note(final ? "status final" : "status"); }
  void requeue_unuploaded() override { s_.note("requeue"); }
  void rescan_pending() override { s_.note("rescan"); }
  void inbox_pass() override { s_.note("inbox"); }
  void capture() override {
    s_.note("capture");
    if (s_.on_capture) s_.on_capture(number_);
  }
  void upload_tick() override { s_.note("upload"); }
  void pull_if_due() override { s_.note("pull"); }
  void refresh() override { s_.note("refresh"); }
  void scan(const std::string& subtree, bool notify) override {
    s_.note("scan " + subtree + (notify ? " notify" : ""));
  }
  void on_watch_event(const WatchEvent& e) override {
    s_.note("event " + e.path);
    settle_.touch(e.path, "", s_.clock.now());
  }
  const std::string& root() const override { return root_; }
  const std::string& state_path() const override { return root_; }
  const engine::Settle& settle() const override { return settle_; }
  engine::Clock& clock() override { return s_.clock; }
  std::optional<std::string> state_unwritable() const override {
    std::lock_guard lock(s_.mu);
    return s_.unwritable;
  }
  Duration idle_wait() override { return s_.idle; }

 private:
  Script& s_;
  int number_;
  std::string root_;
  engine::Settle settle_;
};

// Time moves only when the runner waits: a wait for events that finds none
// queued takes its whole timeout, a sleep its length. `pause` adds a little
// real time per wait so that runner threads do not spin.
class ScriptWaits final : public Waits {
 public:
  explicit ScriptWaits(Script& s, std::chrono::milliseconds pause = {}) : s_(s), pause_(pause) {}
  std::expected<WatchEvent, NoValue> receive(Receiver<WatchEvent>& rx, Duration timeout) override {
    size_t n;
    {
      std::lock_guard lock(s_.mu);
      s_.waits.push_back(timeout);
      n = s_.waits.size();
    }
    if (s_.on_wait) s_.on_wait(n);
    if (pause_.count()) std::this_thread::sleep_for(pause_);
    auto got = rx.try_receive();
    if (!got && got.error() == NoValue::Empty) s_.clock.advance(timeout);
    return got;
  }
  void sleep(Duration d) override {
    size_t n;
    {
      std::lock_guard lock(s_.mu);
      n = ++s_.sleeps;
    }
    s_.clock.advance(d);
    if (s_.on_sleep) s_.on_sleep(n);
  }

 private:
  Script& s_;
  std::chrono::milliseconds pause_;
};

std::shared_ptr<Seams> script_seams(Script& s, std::chrono::milliseconds pause = {}) {
  auto seams = std::make_shared<Seams>();
  seams->open_engine = [&s](engine::EngineOptions o, engine::EventCallback)
      -> engine::EngineResult<std::unique_ptr<engine::Engine>> {
    int n = ++s.opens;
    s.note("open");
    if (s.open_result)
      if (auto r = s.open_result(n); !r) return std::unexpected(r.error());
    return std::make_unique<TestEngine>(s, n, o.root);
  };
  seams->start_watcher = [&s](const std::string&, Sender<WatchEvent> tx) -> std::expected<StopWatcher, std::error_code> {
    s.note("watch");
    {
      std::lock_guard lock(s.mu);
      s.watcher.emplace(std::move(tx));
    }
    return StopWatcher([&s] { s.note("unwatch"); });
  };
  seams->load_vault = [](std::string_view) -> AppResult<std::optional<engine::VaultLink>> { return std::nullopt; };
  seams->engine_events = [](const std::string&) { return engine::EventCallback(); };
  seams->log = [&s](std::string_view line) {
    std::lock_guard lock(s.mu);
    s.lines.emplace_back(line);
  };
  seams->crash_report = [&s](std::string_view m) {
    std::lock_guard lock(s.mu);
    s.crash_reports.emplace_back(m);
  };
  seams->waits = std::make_shared<ScriptWaits>(s, pause);
  return seams;
}

engine::EngineError not_a_folder() { return {engine::EngineError::Kind::NotFound, "/gone is not a folder"}; }

TEST(RunFolder, FailuresBackOffFrom5sDoublingTo300sAndEachIsLogged) {
  Script s;
  s.open_result = [](int) -> engine::EngineResult<void> { return std::unexpected(not_a_folder()); };
  std::atomic<bool> stop{false};
  std::vector<size_t> sleeps_at_start;  // the sleeps before each engine start
  auto seams = script_seams(s);
  seams->log = [&](std::string_view line) {
    if (line.ends_with("engine starting")) sleeps_at_start.push_back(s.sleeps);
    s.lines.emplace_back(line);
  };
  // 5 + 10 + 20 + 40 + 80 + 160 + 300 + 300 s, then a stop in the ninth wait.
  s.on_sleep = [&](size_t n) {
    if (n == (915 + 1) * 5) stop = true;
  };
  ErrorSlot slot;
  run_folder("/gone", stop, slot, *seams);

  std::vector<size_t> expected = {0};
  for (size_t secs : {5, 10, 20, 40, 80, 160, 300, 300}) expected.push_back(expected.back() + secs * 5);
  EXPECT_EQ(sleeps_at_start, expected);
  EXPECT_EQ(s.sleeps, (915 + 1) * 5u) << "no sleep once the stop flag is set";
  ASSERT_EQ(s.lines.size(), 2 * expected.size());
  for (size_t i = 0; i < s.lines.size(); i += 2) {
    EXPECT_EQ(s.lines[i], "[/gone] engine starting");
    EXPECT_EQ(s.lines[i + 1], "[/gone] engine stopped: /gone is not a folder");
  }
  EXPECT_EQ(slot.get(), "/gone is not a folder");
}

TEST(RunFolder, AStopDuringTheBackOffEndsBeforeTheNextStepAndLogsNothingMore) {
  Script s;
  s.open_result = [](int) -> engine::EngineResult<void> { return std::unexpected(not_a_folder()); };
  std::atomic<bool> stop{false};
  s.on_sleep = [&](size_t n) {
    if (n == 3) stop = true;
  };
  auto seams = script_seams(s);
  ErrorSlot slot;
  run_folder("/gone", stop, slot, *seams);
  EXPECT_EQ(s.sleeps, 3u);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"[/gone] engine starting", "[/gone] engine stopped: /gone is not a folder"}));
}

// A folder configured before it lay in the program's own data never opens
// an engine: it shows why, and is tried again like any failure.
TEST(RunFolder, AFolderInsideTheProgramsOwnDataIsNeverOpened) {
  Script s;
  std::atomic<bool> stop{false};
  s.on_sleep = [&](size_t n) {
    if (n == 30) stop = true;
  };
  auto seams = script_seams(s);
  seams->load_vault = [&](std::string_view) -> AppResult<std::optional<engine::VaultLink>> {
    stop = true;
    return std::unexpected(AppError("its account was read"));
  };
  scan::set_own_folders({"/data/Kestrune"});
  ErrorSlot slot;
  run_folder("/data/Kestrune/state", stop, slot, *seams);
  scan::set_own_folders({});
  const std::string refused = "[/data/Kestrune/state] engine stopped: " + std::string(scan::kInsideOwnData);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"[/data/Kestrune/state] engine starting", refused,
                                               "[/data/Kestrune/state] engine starting", refused}));
  EXPECT_EQ(s.opens, 0);
  EXPECT_EQ(slot.get(), std::string(scan::kInsideOwnData));
}

TEST(RunFolder, AnEngineThatCrashesIsStartedAgainAfterTheBackOff) {
  struct Case {
    std::string name;
    std::function<void()> crash;
    std::vector<std::string> reports;  // the runner's own; fatal() leaves its report to the fatal hook
  };
  std::vector<Case> cases = {
      {"fatal", [] { kr::fatal("a broken invariant"); }, {}},
      {"exception", [] { throw std::runtime_error("out of cheese"); }, {"out of cheese"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::atomic<bool> stop{false};
    s.on_capture = [&](int engine) {
      if (engine == 1) c.crash();
      else stop = true;
    };
    auto seams = script_seams(s);
    ErrorSlot slot;
    run_folder("/f", stop, slot, *seams);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"[/f] engine starting", "[/f] engine stopped: " + std::string(kEngineCrashed),
                                                 "[/f] engine starting", "[/f] engine stopped"}));
    EXPECT_EQ(s.sleeps, 25u);
    EXPECT_EQ(s.crash_reports, c.reports);
    EXPECT_EQ(slot.get(), std::string(kEngineCrashed)) << "a later clean start does not clear it";
    EXPECT_EQ(s.count("close"), 2u);
    EXPECT_EQ(s.count("unwatch"), 2u) << "the crashed engine's watcher is stopped too";
  }
}

TEST(RunFolder, AClosedWatcherChannelShutsTheEngineDownAndIsAFailure) {
  Script s;
  std::atomic<bool> stop{false};
  s.on_wait = [&](size_t n) {
    std::lock_guard lock(s.mu);
    if (n == 2) s.watcher.reset();  // the watcher thread ended
  };
  s.on_sleep = [&](size_t) { stop = true; };
  auto seams = script_seams(s);
  ErrorSlot slot;
  run_folder("/f", stop, slot, *seams);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"[/f] engine starting",
                                               "[/f] engine stopped: the watcher stopped; is the folder still there?"}));
  EXPECT_EQ(slot.get(), std::string(kWatcherStopped));
  std::vector<std::string> tail(s.calls.end() - 4, s.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"shutdown", "status final", "unwatch", "close"}));
}

// A state folder named by the real path for a while moves back before the
// tie is read. One that cannot move (the locks' folder cannot be made, or an
// earlier build's engine runs on the old state folder) opens no engine, which
// would put a new, empty state at the configured name; a later start moves it.
TEST(RunFolder, AStateFolderThatCannotMoveBackOpensNoEngineUntilItMoves) {
  struct Case {
    const char* what;
    bool held;                              // else the locks' folder cannot be made
    std::function<std::string()> expected;  // the failure's text
  };
  const Case cases[] = {
      {"the locks' folder is a file", false,
       [] {
         return "moving the folder's state back to the name it is configured by: " +
                std::make_error_code(std::errc::not_a_directory).message() + " (os error 20)";
       }},
      {"an earlier build's engine holds the old state folder", true, [] { return std::string(engine::kAnotherEngine); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool held = k.held;
    test::TempDir t;
    test::EnvGuard xdg("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
    fs::create_directories(t / "real");
    fs::create_directory_symlink(t / "real", t / "link");
    const std::string link = (t / "link").string();
    const fs::path by_text = fs::path(engine::state_db_path(link)).parent_path();
    const fs::path by_real = fs::path(engine::state_db_path((t / "real").string())).parent_path();
    fs::create_directories(by_real);
    test::write_text(by_real / "secrets.bin", "tie");
    std::optional<platform::FileLock> earlier;
    if (held) {
      auto lock = platform::FileLock::try_exclusive((by_real / "engine.lock").string());
      ASSERT_TRUE(lock);
      earlier.emplace(std::move(*lock));
    } else {
      test::write_text(t / "data/Kestrune/locks", "a file where the locks' folder goes");
    }

    Script s;
    std::atomic<bool> stop{false};
    s.on_sleep = [&](size_t n) {
      if (n > 1) return;
      EXPECT_FALSE(fs::exists(by_text));
      if (held) earlier.reset();
      else fs::remove(t / "data/Kestrune/locks");
    };
    s.on_wait = [&](size_t) { stop = true; };
    auto seams = script_seams(s);
    std::vector<std::string> tied;
    seams->load_vault = [&](std::string_view folder) -> AppResult<std::optional<engine::VaultLink>> {
      std::error_code ec;
      tied.push_back(fs::exists(fs::path(engine::state_db_path(folder)).parent_path() / "secrets.bin", ec) ? "tied"
                                                                                                             : "untied");
      return std::nullopt;
    };
    ErrorSlot slot;
    run_folder(link, stop, slot, *seams);
    ASSERT_GE(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[1], "[" + link + "] engine stopped: " + k.expected());
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(tied, std::vector<std::string>{"tied"});
    EXPECT_EQ(test::read_text(by_text / "secrets.bin"), "tie");
    EXPECT_FALSE(fs::exists(by_real));
  }
}

TEST(DriveEngine, StepsInTheRunnersOrderWaitsForTheSettleDeadlineAndTakesEventsInBatches) {
  Script s;
  s.settle.quiet = Duration::millis(100);
  s.settle.hot_count = 1000000;  // no burst holds these paths back
  std::atomic<bool> stop{false};
  // Before the first wait: 10005 events queued. Third wait: stop.
  s.on_wait = [&](size_t n) {
    std::lock_guard lock(s.mu);
    if (n == 1)
      for (int i = 0; i < 10005; ++i) s.watcher->send({WatchKind::Modified, "/f/" + std::to_string(i), {}});
    if (n == 3) stop = true;
  };
  auto seams = script_seams(s);
  engine::EngineOptions o;
  o.root = "/f";
  ASSERT_TRUE(drive_engine(std::move(o), stop, *seams));

  const std::vector<std::string> pass = {"rescan", "inbox", "capture", "upload", "pull", "refresh", "status"};
  std::vector<std::string> expected = {"open", "watch", "start", "scan /f", "inbox", "requeue"};
  expected.insert(expected.end(), pass.begin(), pass.end());
  for (int i = 0; i < 10001; ++i) expected.push_back("event /f/" + std::to_string(i));
  expected.insert(expected.end(), pass.begin(), pass.end());
  for (int i = 10001; i < 10005; ++i) expected.push_back("event /f/" + std::to_string(i));
  expected.insert(expected.end(), pass.begin(), pass.end());
  for (const char* end : {"shutdown", "status final", "unwatch", "close"}) expected.push_back(end);
  EXPECT_EQ(s.calls, expected);
  // No deadline: 250 ms; then the touched paths' quiet time, twice, as
  // taking events moved no time.
  EXPECT_EQ(s.waits, (std::vector<Duration>{Duration::millis(250), Duration::millis(100), Duration::millis(100)}));
}

// While the engine's state database refuses to record, the folder shows why
// (beside the error that last stopped an engine); the text goes once it
// records again, and when the drive ends.
TEST(DriveEngine, ShowsWhyTheStateCannotBeRecordedWhileItLasts) {
  Script s;
  std::atomic<bool> stop{false};
  ErrorSlot shown;
  std::vector<std::optional<std::string>> seen;
  s.on_wait = [&](size_t n) {
    seen.push_back(shown.trouble());
    std::lock_guard lock(s.mu);
    if (n == 1) s.unwritable = "the state database cannot be written: database or disk is full";
    if (n == 2) s.unwritable.reset();
    if (n == 3) stop = true;
  };
  auto seams = script_seams(s);
  engine::EngineOptions o;
  o.root = "/f";
  ASSERT_TRUE(drive_engine(std::move(o), stop, *seams, &shown));
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{
                      std::nullopt, "the state database cannot be written: database or disk is full", std::nullopt}));
  s.unwritable = "still";
  stop = false;
  s.on_wait = [&](size_t) { stop = true; };
  o = engine::EngineOptions();
  o.root = "/f";
  ASSERT_TRUE(drive_engine(std::move(o), stop, *seams, &shown));
  EXPECT_EQ(shown.trouble(), std::nullopt);
  EXPECT_EQ(shown.get(), std::nullopt);
}

// An idle engine's runner sleeps until the engine's next timer (or the
// touched paths' deadline), glancing at the stop flag every half second; an
// event ends the sleep at once.
TEST(DriveEngine, AnIdleEngineIsWaitedForUntilItsNextTimerInSlicesThatSeeAStop) {
  Script s;
  s.settle.quiet = Duration::seconds(2);
  s.settle.hot_count = 1000000;
  s.idle = Duration::seconds(60);
  std::atomic<bool> stop{false};
  s.on_wait = [&](size_t n) {
    std::lock_guard lock(s.mu);
    if (n == 3) s.watcher->send({WatchKind::Modified, "/f/a", {}});
    if (n == 6) stop = true;
  };
  auto seams = script_seams(s);
  engine::EngineOptions o;
  o.root = "/f";
  ASSERT_TRUE(drive_engine(std::move(o), stop, *seams));
  const Duration half = kStopGlance;
  // Two idle slices, then the event in the third; then the touched path's
  // 2 s in slices, with the stop seen after the third.
  EXPECT_EQ(s.waits, (std::vector<Duration>{half, half, half, half, half, half}));
  EXPECT_EQ(s.count("capture"), 2u) << "a pass after the first steps and one after the event, none per slice";
  EXPECT_EQ(s.count("status final"), 1u);
}

TEST(DriveEngine, OpenWatcherAndStartFailuresCloseWhatWasOpened) {
  Script s;
  auto seams = script_seams(s);
  std::atomic<bool> stop{false};
  // Out of inotify instances: the message names the limit to raise.
  seams->start_watcher = [&](const std::string&, Sender<WatchEvent>) -> std::expected<StopWatcher, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  };
  engine::EngineOptions o;
  o.root = "/f";
  auto r = drive_engine(o, stop, *seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "watching /f: the system's limit of change watchers is reached (raise fs.inotify.max_user_instances)");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "close"}));

  s.calls.clear();
  seams = script_seams(s);
  s.start_result = [](int) -> engine::EngineResult<void> {
    return std::unexpected(engine::EngineError{engine::EngineError::Kind::Other, "registering the device: offline"});
  };
  r = drive_engine(o, stop, *seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "registering the device: offline");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "watch", "start", "unwatch", "close"}));
}

TEST(RunnerKeys, ComparePathsByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : std::initializer_list<Case>{{"/a/b", "/a/b", true},
                                                   {"/a/b", "/a//b/", true},
                                                   {"/a/./b", "/a/b", true},
                                                   {"/a/B", "/a/b", false},
                                                   {"a/b", "/a/b", false},
                                                   {"/a/b", "/a/b/c", false},
                                                   {"/a/bc", "/a/b/c", false}}) {
    PathLess less;
    EXPECT_EQ(!less(c.a, c.b) && !less(c.b, c.a), c.same) << c.a << " " << c.b;
  }
}

TEST(RunnerMap, OneRunnerPerFolderItsErrorAndItsStop) {
  Script s;
  s.open_result = [](int n) -> engine::EngineResult<void> {
    if (n == 1) return std::unexpected(not_a_folder());
    return {};
  };
  RunnerMap map(script_seams(s, std::chrono::milliseconds(1)));
  start(map, "/f");
  start(map, "/f/");  // the same folder: alive already
  ASSERT_TRUE(s.wait_for("start", 1));
  EXPECT_EQ(s.opens, 2) << "one runner: it failed once and started again";
  EXPECT_TRUE(is_running(map, "/f"));
  EXPECT_EQ(last_error(map, "/f"), "/gone is not a folder");
  EXPECT_FALSE(is_running(map, "/g"));
  EXPECT_EQ(last_error(map, "/g"), std::nullopt);
  EXPECT_FALSE(stop(map, "/g"));

  std::optional<RunnerThread> t = stop(map, "/f");
  ASSERT_TRUE(t);
  EXPECT_FALSE(is_running(map, "/f")) << "the entry is gone at once";
  t->join();
  EXPECT_TRUE(t->finished());
  EXPECT_EQ(s.count("status final"), 1u);
  EXPECT_EQ(s.lines.back(), "[/f] engine stopped");
}

TEST(RunnerMap, ARunnerStartedWhileThePreviousOneStopsWaitsForItsEnd) {
  Script s;
  std::mutex gate;
  std::unique_lock held(gate);
  s.on_shutdown = [&](int n) {
    if (n == 1) std::lock_guard wait(gate);  // the first engine's last uploads take a while
  };
  RunnerMap map(script_seams(s, std::chrono::milliseconds(1)));
  start(map, "/f");
  ASSERT_TRUE(s.wait_for("start", 1));
  std::optional<RunnerThread> first = stop(map, "/f");  // pause: not waited for
  start(map, "/f");                                     // resume at once
  EXPECT_TRUE(is_running(map, "/f"));
  ASSERT_TRUE(s.wait_for("shutdown", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.opens, 1) << "the new runner waits while the old engine shuts down";
  // A bounded wait for the old thread gives up and keeps the thread to wait for.
  EXPECT_FALSE(first->join_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(first->finished());
  held.unlock();
  ASSERT_TRUE(s.wait_for("start", 2));
  EXPECT_EQ(s.most_live, 1);
  EXPECT_TRUE(first->join_for(std::chrono::seconds(30)));
  EXPECT_TRUE(first->finished());
}

TEST(RunnerMap, ClosedMapStartsNothing) {
  Script s;
  RunnerMap map(script_seams(s, std::chrono::milliseconds(1)));
  start(map, "/a");
  start(map, "/b");
  std::vector<RunnerThread> all = close(map);
  EXPECT_EQ(all.size(), 2u);
  start(map, "/a");
  EXPECT_FALSE(is_running(map, "/a"));
  for (RunnerThread& t : all) t.join();
  EXPECT_EQ(s.live, 0);
}

// A real engine on a folder vault: pausing and resuming at once never runs
// two engines on the folder, and the folder goes on syncing.
TEST(RunnerMap, PauseThenResumeAtOnceOnARealEngine) {
  test::TempDir t;
  test::EnvGuard data("XDG_DATA_HOME"), home("KESTRUNE_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("KESTRUNE_HOME", (t / "home").c_str(), 1);
  fs::path root = t / "root";
  test::write_text(root / "a.txt", "first");
  auto vault = test::make_folder_vault(t / "vault");
  ASSERT_TRUE(vault);

  std::mutex mu;
  std::vector<std::string> lines;
  auto seams = std::make_shared<Seams>(system_seams());
  seams->load_vault = [vault](std::string_view) -> AppResult<std::optional<engine::VaultLink>> {
    return engine::VaultLink{"00112233aabbccdd", "test", vault};
  };
  seams->log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto uploads = [&] {
    auto db = state::open_read_only(engine::state_db_path(root.string()));
    if (!db) return size_t{0};
    auto log = db->recent_log(1000);
    if (!log) return size_t{0};
    return static_cast<size_t>(std::count_if(log->begin(), log->end(), [](const auto& e) { return e.kind == "uploaded"; }));
  };
  auto wait_uploads = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         uploads() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return uploads() >= n;
  };

  RunnerMap map(seams);
  start(map, root.string());
  ASSERT_TRUE(wait_uploads(1));
  std::optional<RunnerThread> paused = stop(map, root.string());
  start(map, root.string());
  test::write_text(root / "a.txt", "second, after the resume");
  ASSERT_TRUE(wait_uploads(2)) << "the resumed runner syncs";
  paused->join();
  EXPECT_EQ(last_error(map, root.string()), std::nullopt) << "never refused as a second engine";

  // The runner keeps what the status shows, read on the engine's thread: the
  // location, the totals once every file is uploaded, a live heartbeat; and
  // once its engine ended, no heartbeat.
  auto kept = [&](std::string_view key) {
    auto f = facts(map, root.string());
    return f && f->status.contains(std::string(key)) ? f->status.at(std::string(key)) : std::string("absent");
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       kept("unuploaded_files") != "0" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto f = facts(map, root.string());
  ASSERT_TRUE(f);
  EXPECT_EQ(kept("tracked_files"), "1");
  EXPECT_EQ(kept("unuploaded_files"), "0");
  EXPECT_NE(kept("heartbeat_ms"), "0");
  std::optional<RunnerThread> last = stop(map, root.string());
  ASSERT_TRUE(last);
  last->join();
  EXPECT_EQ(kept("heartbeat_ms"), "0");
  EXPECT_EQ(kept("tracked_files"), "1") << "kept past the runner, for the paused folder";

  std::lock_guard lock(mu);
  std::string p = "[" + root.string() + "] ";
  std::vector<std::string> runner_lines;
  for (const std::string& l : lines)
    if (l.find("engine st") != std::string::npos) runner_lines.push_back(l);
  EXPECT_EQ(runner_lines,
            (std::vector<std::string>{p + "engine starting", p + "engine stopped", p + "engine starting",
                                      p + "engine stopped"}));
}

// Real waits for events; back-offs pass at once.
class QuickBackOff final : public Waits {
 public:
  std::expected<WatchEvent, NoValue> receive(Receiver<WatchEvent>& rx, Duration timeout) override {
    return real_->receive(rx, timeout);
  }
  void sleep(Duration) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

 private:
  std::shared_ptr<Waits> real_ = real_waits();
};

// A folder configured through a link whose link is re-pointed while its
// engine runs: that engine stops, and its runner starts it again under the
// lock of the folder the link now leads to, so that it never runs beside the
// entry that syncs that folder.
TEST(RunnerMap, AnEngineWhoseLinkNowLeadsElsewhereStopsAndStartsAgainUnderTheNewFoldersLock) {
  test::TempDir t;
  test::EnvGuard data("XDG_DATA_HOME"), home("KESTRUNE_HOME");
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("KESTRUNE_HOME", (t / "home").c_str(), 1);
  test::write_text(t / "A" / "a.txt", "a");
  test::write_text(t / "B" / "b.txt", "b");
  fs::create_directory_symlink(t / "A", t / "link");
  const std::string link = (t / "link").string(), b = (t / "B").string();

  std::mutex mu;
  std::vector<std::string> lines;
  auto seams = std::make_shared<Seams>(system_seams());
  seams->load_vault = [](std::string_view) -> AppResult<std::optional<engine::VaultLink>> { return std::nullopt; };
  seams->log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  seams->waits = std::make_shared<QuickBackOff>();
  auto running = [](const std::string& folder) {
    auto db = state::open_read_only(engine::state_db_path(folder));
    auto all = db ? db->status_all() : decltype(db->status_all())();
    return all && all->contains("heartbeat_ms") && all->at("heartbeat_ms") != "0";
  };
  auto until = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !done() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  RunnerMap map(seams);
  start(map, b);
  start(map, link);
  ASSERT_TRUE(until([&] { return running(b) && running(link); }));
  fs::create_directory_symlink(t / "B", t / "link2");
  fs::rename(t / "link2", t / "link");

  EXPECT_TRUE(until([&] { return last_error(map, link) == std::string(engine::kAnotherEngine); }))
      << "the engine on the old folder goes on: " << last_error(map, link).value_or("no error");
  EXPECT_TRUE(is_running(map, b));
  EXPECT_EQ(last_error(map, b), std::nullopt);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[" + link + "] engine stopped: " + std::string(engine::root_refusal::kLinkMoved)),
            lines.end());
}

}  // namespace
}  // namespace kr::runner
