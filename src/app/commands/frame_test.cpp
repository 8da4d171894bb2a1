#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/results.h"
#include "app/commands/table.h"
#include "app/commands/testing.h"
#include "app/home/crash.h"
#include "app/home/test_home.h"
#include "common/error.h"
#include "support/hooked_storage.h"

namespace kr::commands {
namespace {

using testing::answer_of;
using testing::shown;

// Records what the crash handler would have written, for the test's life.
class CrashHook {
 public:
  CrashHook() {
    old_ = set_fatal_hook([this](std::string_view m, const std::source_location&) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(m);
    });
  }
  ~CrashHook() { set_fatal_hook(std::move(old_)); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  FatalHook old_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// "task 12 failed with message "x"" -> 12; 0 when the text is not of that form.
uint64_t task_of(const Answer& a) {
  if (a || a.error().rfind("task ", 0) != 0) return 0;
  return std::stoull(a.error().substr(5));
}

TEST(WorkerPool, SlowItemsRunSideBySideAndEveryCallIsAnswered) {
  WorkerPool pool(2);
  // Both items must be running at once to get past the latch.
  std::latch both(2);
  auto slow = [&] {
    both.arrive_and_wait();
    return Answer("true");
  };
  auto a = std::async(std::launch::async, [&] { return answer_of([&](Reply r) { pool.run(slow, std::move(r)); }); });
  auto b = std::async(std::launch::async, [&] { return answer_of([&](Reply r) { pool.run(slow, std::move(r)); }); });
  EXPECT_EQ(shown(a.get()), "ok: true");
  EXPECT_EQ(shown(b.get()), "ok: true");

  // Far more calls than workers: each answered once, with its own answer.
  constexpr int kCalls = 64;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kCalls; ++i)
    answers.push_back(std::async(std::launch::async, [&pool, i] {
      return answer_of([&](Reply r) { pool.run([i] { return Answer(std::to_string(i)); }, std::move(r)); });
    }));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(shown(answers[i].get()), "ok: " + std::to_string(i));
}

TEST(WorkerPool, AFatalErrorIsAnsweredWithItsTextAndACrashReportAndThePoolServesOn) {
  CrashHook crashes;
  WorkerPool pool(1, 1);
  auto run = [&](Work w) { return answer_of([&](Reply r) { pool.run(std::move(w), std::move(r)); }); };

  Answer broken = run([]() -> Answer { fatal(R"(index "7" out of range \ 3)"); });
  ASSERT_GT(task_of(broken), 0u) << shown(broken);
  EXPECT_EQ(broken.error(), "task " + std::to_string(task_of(broken)) +
                                R"( failed with message "index \"7\" out of range \\ 3")");
  EXPECT_EQ(shown(run([] { return Answer("1"); })), "ok: 1");

  // Any other exception is a broken invariant too: reported, then answered.
  Answer thrown = run([]() -> Answer { throw std::out_of_range("vector index"); });
  EXPECT_EQ(thrown.error(), "task " + std::to_string(task_of(thrown)) + R"( failed with message "vector index")");
  Answer odd = run([]() -> Answer { throw 5; });
  EXPECT_EQ(odd.error(), "task " + std::to_string(task_of(odd)) + " failed");
  EXPECT_LT(task_of(broken), task_of(thrown));

  std::vector<std::string> reports = crashes.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], R"(index "7" out of range \ 3)");
  EXPECT_EQ(reports[1], "vector index");
  EXPECT_EQ(shown(run([] { return Answer("2"); })), "ok: 2");
}

TEST(WorkerPool, ItemsQueuedAtTheEndAreAnsweredCancelledAndRunningOnesFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> answers;
  std::mutex mu;
  auto keep = [&](Answer a) {
    std::lock_guard lock(mu);
    answers.push_back(shown(a));
  };
  {
    WorkerPool pool(1, 1);
    std::promise<void> started;
    pool.run(
        [&] {
          started.set_value();
          released.wait();
          return Answer("\"first\"");
        },
        keep);
    started.get_future().wait();
    // The worker is busy: these two wait in the queue. The first one's
    // cancellation lets the running item end, so the pool can be joined.
    pool.run([] { return Answer("\"never\""); },
             [&](Answer a) {
               keep(std::move(a));
               release.set_value();
             });
    pool.run([] { return Answer("\"never\""); }, keep);
  }
  // The running item may end before or after the second cancellation.
  ASSERT_EQ(answers.size(), 3u);
  int cancelled = 0;
  for (const std::string& a : answers) cancelled += a.starts_with("error: task ") && a.ends_with(" was cancelled");
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok: \"first\""), 1);
}

TEST(WorkerPool, AReplyThatThrowsCostsNoWorker) {
  CrashHook crashes;
  WorkerPool pool(1, 1);
  pool.run([] { return Answer("null"); }, [](Answer) { throw std::runtime_error("host gone"); });
  EXPECT_EQ(shown(answer_of([&](Reply r) { pool.run([] { return Answer("3"); }, std::move(r)); })), "ok: 3");
  EXPECT_EQ(crashes.reports(), std::vector<std::string>{"answering a command: host gone"});
}

// A storage that never answers holds only the calls that asked it: eight
// vault_exists calls hang on it, more than the pool's ready workers, and
// history_list still answers at once. The hang is let go before the state
// goes, so every hung worker ends.
TEST(WorkerPool, CallsHungOnAStorageLeaveOtherCommandsRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hung{0};
  AppState app({}, 2);
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } let_go{release};
  app.account.open_storage = [&](const account::VaultTarget&) -> AppResult<std::unique_ptr<store::Storage>> {
    auto folder = account::open_backend({"/nowhere", std::nullopt});
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::make_unique<test::HookedStorage>(std::move(*folder), [&](std::string_view, std::string_view) {
      ++hung;
      released.wait();
      return std::optional<store::Error>();
    });
  };

  constexpr int kHung = 8;
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < kHung; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    waiting.push_back(p->get_future());
    dispatch(app, "vault_exists", R"({"storage":{"kind":"folder","path":"/v"}})", [p](Answer a) { p->set_value(a); });
  }
  for (int tries = 0; hung < kHung && tries < 500; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(hung.load(), kHung);

  auto listed = std::make_shared<std::promise<Answer>>();
  auto list = listed->get_future();
  dispatch(app, "history_list", R"({"folder":"/nowhere"})", [listed](Answer a) { listed->set_value(a); });
  ASSERT_EQ(list.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  // A folder with no state database has nothing to list: the body ran and answered.
  EXPECT_EQ(shown(list.get()), "error: nothing synced in this folder yet");
  EXPECT_GE(app.pool.size(), size_t(kHung + 1));
  for (auto& f : waiting) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// The dispatcher's frame with rows of the test's own: slow and broken bodies.
std::latch* meeting = nullptr;
const Command test_rows[] = {
    {"slow_one", Runs::Pool,
     [](AppState&, const Call& c) -> Answer {
       meeting->arrive_and_wait();
       return answer_json(text_arg(c, "name").value_or("?"));
     }},
    {"broken_pool", Runs::Pool, [](AppState&, const Call&) -> Answer { fatal("pool body broke"); }},
    {"broken_now", Runs::AtOnce, [](AppState&, const Call&) -> Answer { fatal("main body broke"); }},
    {"fine_now", Runs::AtOnce, [](AppState&, const Call&) -> Answer { return "\"fine\""; }},
};

Answer call_rows(AppState& app, std::string_view name, std::string_view args) {
  return answer_of([&](Reply r) { dispatch_in(test_rows, app, name, args, std::move(r)); });
}

TEST(DispatchFrame, PoolCommandsAnswerLaterAndOneBrokenBodyEndsOnlyItsCall) {
  CrashHook crashes;
  AppState app({}, 2);
  std::latch both(2);
  meeting = &both;
  // Neither can answer until both run at once, on two workers.
  auto a = std::async(std::launch::async, [&] { return call_rows(app, "slow_one", R"({"name":"a"})"); });
  auto b = std::async(std::launch::async, [&] { return call_rows(app, "slow_one", R"({"name":"b"})"); });
  EXPECT_EQ(shown(a.get()), R"(ok: "a")");
  EXPECT_EQ(shown(b.get()), R"(ok: "b")");

  Answer broken = call_rows(app, "broken_pool", "{}");
  EXPECT_TRUE(!broken && broken.error().ends_with(R"( failed with message "pool body broke")")) << shown(broken);
  Answer broken_now = call_rows(app, "broken_now", "{}");
  EXPECT_TRUE(!broken_now && broken_now.error().ends_with(R"( failed with message "main body broke")"))
      << shown(broken_now);
  EXPECT_EQ(crashes.reports(), (std::vector<std::string>{"pool body broke", "main body broke"}));
  EXPECT_EQ(shown(call_rows(app, "fine_now", "{}")), R"(ok: "fine")");
  EXPECT_EQ(shown(call_rows(app, "unknown", "{}")), "error: Command unknown not found");

  // An at-once command has answered when dispatch returns.
  bool answered = false;
  dispatch_in(test_rows, app, "fine_now", "{}", [&](Answer) { answered = true; });
  EXPECT_TRUE(answered);
}

// With the program's own crash handler: the report names the worker's thread
// and the message, and the program goes on.
TEST(DispatchFrame, ABrokenBodyLeavesACrashReport) {
  test::TestHome home;
  EXPECT_EXIT(
      {
        diag::install_crash_handler();
        AppState app({}, 1);
        Answer broken = call_rows(app, "broken_pool", "{}");
        Answer fine = call_rows(app, "fine_now", "{}");
        std::exit(!broken && broken.error().ends_with(R"( failed with message "pool body broke")") && fine ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> reports = diag::crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = test::read_text(reports[0]);
  EXPECT_NE(report.find("thread: commands\n"), std::string::npos) << report;
  EXPECT_NE(report.find("message: pool body broke\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace kr::commands
