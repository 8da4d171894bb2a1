#include "engine/maintain/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/state/keys.h"
#include "engine_maintain/fake_vault.h"
#include "support/temp_dir.h"

namespace kr::engine::maintain {
namespace {

using engine::test::FakeVault;

const std::string kMe = "b2b2b2b2b2b2b2b2";
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

TEST(ParseMs, SignedDecimalOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"123", 123},
                                         {"+5", 5},
                                         {"-7", -7},
                                         {"0", 0},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"1a", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"+-1", std::nullopt}})
    EXPECT_EQ(parse_ms(c.text), c.value) << c.text;
}

TEST(Elect, SmallestRecentIdByBytes) {
  int64_t now = kStart;
  int64_t old = now - kElectionWindowMs - 1;
  struct Case {
    std::vector<DeviceRecord> devices;
    std::optional<std::string> elected;
  };
  for (const Case& c : std::vector<Case>{
           {{{"b2", "", now, now}, {"a1", "", now - 10, now}}, "a1"},
           {{{"b2", "", now, now}, {"a1", "", old, old}}, "b2"},           // stale on both times
           {{{"b2", "", now, now}, {"a1", "", old, now - 5}}, "a1"},       // seen recently
           {{{"abc", "", now, now}, {"ab", "", now, now}}, "ab"},          // a proper prefix is smaller
           {{{"ab", "", now, now}, {"Ab", "", now, now}}, "Ab"},           // upper case sorts first
           {{{"z", "", now - kElectionWindowMs, 0}}, "z"},                 // exactly 48 hours counts
           {{{"a1", "", old, old}}, std::nullopt},
           {{}, std::nullopt}})
    EXPECT_EQ(elect(c.devices, now), c.elected);
}

// One thread's passes on an injected monotonic clock and wall clock.
class Passes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::open(tmp.path() / "state.db");
    ASSERT_TRUE(opened.has_value());
    db.emplace(std::move(*opened));
    vault = std::make_shared<FakeVault>();
    vault->device_list = {{kMe, "Desk", kStart, kStart}, {"c3c3c3c3c3c3c3c3", "Laptop", kStart, kStart}};
    config.device_id = kMe;
    config.device_name = "Desk";
    config.state_path = tmp.path() / "state.db";
    config.root = tmp.str();
    config.vault = vault;
    config.clock = &clock;
    config.now_ms = [this] { return wall; };
    control.folder_key = tmp.str();
    auto [t, r] = make_channel<MaintenanceMessage>();
    tx = std::move(t);
    rx = std::move(r);
    worker.emplace(config, *db, tx, control);
  }

  // Moves both clocks on, then runs one pass.
  void pass_after(Duration d) {
    clock.advance(d);
    wall += static_cast<int64_t>(d.total_millis_saturated());
    worker->pass();
  }
  std::vector<MaintenanceMessage> messages() {
    std::vector<MaintenanceMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<MaintenanceEvent> events() {
    std::vector<MaintenanceEvent> out;
    for (auto& m : messages())
      if (m.event()) out.push_back(*m.event());
    return out;
  }
  std::string meta(std::string_view key) { return db->meta_get(key)->value_or("(none)"); }
  std::string status(std::string_view key) {
    auto all = *db->status_all();
    return all.contains(std::string(key)) ? all.at(std::string(key)) : "(none)";
  }

  kr::test::TempDir tmp;
  std::optional<state::StateDb> db;
  std::shared_ptr<FakeVault> vault;
  MaintenanceConfig config;
  ManualClock clock;
  int64_t wall = kStart;
  Control control;
  MaintenanceSender tx;
  MaintenanceReceiver rx;
  std::optional<Worker> worker;
};

TEST(WindowMemory, ALoweredWindowCountsOnceItHeldForTheGrace) {
  constexpr int64_t kGrace = 24 * kHour;
  using days = std::chrono::duration<int64_t, std::ratio<86400>>;
  struct Step {
    int64_t setting_days;
    int64_t held;
    int64_t judged_days;
  };
  const std::vector<Step> steps = {
      {30, 0, 30},
      {1, 10 * kHour, 30},           // lowered: the longer window stays
      {1, 10 * kHour + kGrace - 1, 30},
      {30, 40 * kHour, 30},          // raised again within the grace
      {7, 50 * kHour, 30},
      {1, 60 * kHour, 30},           // lowered again: the grace starts afresh
      {1, 60 * kHour + kGrace, 1},   // held for the grace
      {1, 100 * kHour, 1},
      {30, 101 * kHour, 30},         // a raise counts at once
  };
  WindowMemory m;
  for (const Step& st : steps) {
    EXPECT_EQ(m.judge(days(st.setting_days), st.held, kGrace), days(st.judged_days)) << st.held;
    EXPECT_EQ(m.floor(), days(st.judged_days));
    EXPECT_EQ(WindowMemory::parse(m.text()), m);
  }
  for (std::string_view bad : {"", "30", "30 -1", "x -1 0", "-5 -1 0", "30 -1 0 9"})
    EXPECT_FALSE(WindowMemory::parse(bad)) << bad;
}

TEST(ClockWitnesses, OnlyStampsSeenRisingCheckTheClock) {
  const int64_t day = 24 * kHour;
  std::vector<ClockWitness> w;
  auto look = [&](int64_t seen, int64_t held) {
    observe_witnesses(w, {{kMe, "me", 0, seen + 400 * day}, {"a1", "Laptop", 0, seen}, {"bad id", "", 0, seen}}, kMe,
                      held);
    EXPECT_EQ(parse_witnesses(witnesses_text(w)), w);
  };
  // A first listing witnesses nothing: a far-off clock still agrees.
  look(kStart, 0);
  ASSERT_EQ(w.size(), 1u);  // neither this device nor an id the text form cannot keep
  EXPECT_TRUE(clock_agrees(w, kStart + 365 * day, 0));
  // Seen rising: the clock must now lie within a day of the stamp, plus the
  // held time since.
  look(kStart + 6 * kHour, 6 * kHour);
  struct Case {
    int64_t now, held;
    bool agrees;
  };
  for (const Case& c : std::vector<Case>{
           {kStart + 6 * kHour, 6 * kHour, true},
           {kStart + 6 * kHour + day, 6 * kHour, true},
           {kStart + 6 * kHour + day + 1, 6 * kHour, false},         // far ahead
           {kStart + 6 * kHour + 25 * day, 6 * kHour, false},
           {kStart + 6 * kHour + 25 * day, 6 * kHour + 24 * day, true},  // that much time has passed
           {kStart + 6 * kHour - day, 6 * kHour, true},
           {kStart + 6 * kHour - day - 1, 6 * kHour, false},         // far behind
           {kStart - 365 * day, 6 * kHour, false},
           {kStart + 365 * day, 6 * kHour + kElectionWindowMs + 1, true},  // no longer fresh
       })
    EXPECT_EQ(clock_agrees(w, c.now, c.held), c.agrees) << c.now - kStart << " " << c.held;
  // A stamp that went back (its clock set right) waits for its next rise.
  look(kStart, 7 * kHour);
  EXPECT_TRUE(clock_agrees(w, kStart + 365 * day, 7 * kHour));
  EXPECT_TRUE(parse_witnesses("a1 5\n\nx y -\n z 1 -\n").empty());
}

TEST_F(Passes, CompactionFirstPassThenEveryIntervalOnceEnoughSegments) {
  vault->segments = 499;
  worker->pass();
  EXPECT_EQ(vault->compact_calls, 1);
  EXPECT_EQ(vault->min_segments_seen, 500u);
  vault->segments = 500;
  pass_after(Duration::seconds(599));
  EXPECT_EQ(vault->compact_calls, 1);
  EXPECT_TRUE(events().empty());  // the summary writes "[]" and sends nothing

  pass_after(Duration::seconds(1));
  EXPECT_EQ(vault->compact_calls, 2);
  EXPECT_EQ(events(), (std::vector<MaintenanceEvent>{Compacted{500, 500}}));

  vault->compact_fails = true;
  pass_after(Duration::seconds(600));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<Failure>(ev[0]).message,
            "compacting the journal: " + store::Error::backend("journal unreachable").display());
  EXPECT_EQ(std::get<Failure>(ev[0]).path, "");
  EXPECT_EQ(status(state::status::repos), "[]");
}

// An idle thread sleeps until its next compaction or cleanup is due, at
// most the summary's loop cap, never on a short tick of its own.
TEST_F(Passes, SleepsUntilTheNextStepIsDueAtMostTheLoopCap) {
  config.loop_cap = Duration::seconds(3600);
  worker->pass();
  EXPECT_EQ(worker->sleep_bound(), Duration::seconds(600)) << "compaction and the first cleanup";
  pass_after(Duration::seconds(100));
  EXPECT_EQ(worker->sleep_bound(), Duration::seconds(500));
  config.loop_cap = Duration::seconds(10);
  EXPECT_EQ(worker->sleep_bound(), Duration::seconds(10));
}

TEST_F(Passes, FirstCleanupTenMinutesAfterTheFirstStart) {
  worker->pass();
  EXPECT_EQ(meta(state::meta::gc_last_ms), std::to_string(kStart - 6 * kHour + 600000));
  pass_after(Duration::seconds(599));
  EXPECT_EQ(vault->gc_calls, 0);
  EXPECT_TRUE(vault->registered.empty());

  vault->gc_result.packs_condemned = 1;
  vault->gc_result.bytes_stored = 900;
  vault->gc_result.bytes_in_use = 700;
  vault->gc_result.repack = {{store::ChunkId{}, store::Bytes(40, 1)}, {store::ChunkId{}, store::Bytes(2, 2)}};
  vault->gc_marks_seen = "p1";
  // The computer was renamed while the thread ran: the state holds the new name.
  ASSERT_TRUE(db->meta_set(state::meta::device_name, "Desk by the window"));
  pass_after(Duration::seconds(1));
  EXPECT_EQ(vault->registered, std::vector<std::string>{kMe});
  EXPECT_EQ(vault->registered_names, std::vector<std::string>{"Desk by the window"});
  EXPECT_EQ(vault->gc_calls, 1);
  EXPECT_EQ(meta(state::meta::gc_last_ms), std::to_string(wall));
  EXPECT_EQ(meta(state::meta::history_days), "30");
  EXPECT_EQ(status(state::status::vault_stored_bytes), "900");
  EXPECT_EQ(status(state::status::vault_live_bytes), "700");
  EXPECT_EQ(status(state::status::vault_checked_ms), std::to_string(wall));
  EXPECT_EQ(db->gc_seen()->at("p1"), wall);
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);  // the cleanup event, then its repack list
  ASSERT_TRUE(msgs[0].event());
  EXPECT_EQ(std::get<Cleanup>(*msgs[0].event()), (Cleanup{0, 0, 1, 0, 42, 900, 700}));
  ASSERT_TRUE(msgs[1].repack());
  EXPECT_EQ(msgs[1].repack()->size(), 2u);

  // Nothing found: no event, but the figures and the seen map are written.
  vault->gc_result = {};
  vault->gc_result.bytes_stored = 800;
  vault->gc_marks_seen = "p2";
  pass_after(Duration::seconds(21600));
  EXPECT_EQ(vault->gc_calls, 2);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(status(state::status::vault_stored_bytes), "800");
  EXPECT_EQ(db->gc_seen()->size(), 2u);
}

// A device that finds the vault held elsewhere looks again once that hold
// could have ended, not at the next six-hourly cleanup.
TEST_F(Passes, AVaultHeldElsewhereIsLookedAtAgainAfterTheHold) {
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  vault->gc_result.held_elsewhere = true;
  worker->pass();
  EXPECT_EQ(vault->gc_calls, 1);
  pass_after(Duration::seconds(30 * 60));
  EXPECT_EQ(vault->gc_calls, 1);
  vault->gc_result.held_elsewhere = false;
  pass_after(Duration::seconds(61));
  EXPECT_EQ(vault->gc_calls, 2);
  pass_after(Duration::seconds(3600));
  EXPECT_EQ(vault->gc_calls, 2);  // collected: the interval again
}

// An elected device that finds the vault held by another device at every
// look for a day says so in the folder's status, with since when; a
// collection clears it, and a wall clock set a day forward alone does not
// make a hold long.
TEST_F(Passes, AVaultHeldElsewhereForLongIsShownInTheStatus) {
  const std::string_view key = state::status::cleanup_held;
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  vault->gc_result.held_elsewhere = true;
  worker->pass();
  const std::string since = std::to_string(wall);
  while (wall - kStart < 23 * kHour) pass_after(Duration::seconds(31 * 60));
  EXPECT_EQ(status(key), "(none)");
  while (wall - kStart < 25 * kHour) pass_after(Duration::seconds(31 * 60));
  EXPECT_EQ(status(key), since);

  vault->gc_result.held_elsewhere = false;
  pass_after(Duration::seconds(31 * 60));
  EXPECT_EQ(status(key), "");

  // Both devices stay recent enough to be elected through what follows.
  for (DeviceRecord& d : vault->device_list) d.registered_ms = wall + 100 * kHour;
  vault->gc_result.held_elsewhere = true;
  pass_after(Duration::seconds(6 * 3600));
  wall += 25 * kHour;
  pass_after(Duration::seconds(31 * 60));
  EXPECT_EQ(status(key), "");
  pass_after(Duration::seconds(31 * 60));
  EXPECT_NE(status(key), "");  // an hour on the held clock as well
}

TEST_F(Passes, StoredScheduleIsReadOrReplaced) {
  struct Case {
    std::string stored;
    bool runs;
    std::string after;  // gc_last_ms after the pass
  };
  std::string fallback = std::to_string(kStart - 6 * kHour + 600000);
  for (const Case& c : std::vector<Case>{
           {"abc", false, fallback},
           {"", false, fallback},
           {"+", false, fallback},
           {"+" + std::to_string(kStart - 6 * kHour), true, std::to_string(kStart)},
           {"-5", true, std::to_string(kStart)},
           {std::to_string(kStart - 6 * kHour + 1), false, std::to_string(kStart - 6 * kHour + 1)},
           {std::to_string(kStart + 24 * kHour), false, std::to_string(kStart + 24 * kHour)},  // clock set back
       }) {
    ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, c.stored).has_value());
    int before = vault->gc_calls;
    worker.emplace(config, *db, tx, control);
    worker->pass();
    EXPECT_EQ(vault->gc_calls - before, c.runs ? 1 : 0) << c.stored;
    EXPECT_EQ(meta(state::meta::gc_last_ms), c.after) << c.stored;
  }
}

TEST_F(Passes, CleanupOnTheElectedDeviceOnly) {
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  vault->device_list = {{"a1a1a1a1a1a1a1a1", "Old", kStart, kStart}, {kMe, "Desk", kStart, kStart}};
  worker->pass();
  EXPECT_EQ(vault->registered.size(), 1u);
  EXPECT_EQ(vault->gc_calls, 0);
  EXPECT_EQ(status(state::status::vault_checked_ms), "(none)");

  // A device with a smaller id that has not been seen for 48 hours does not count.
  vault->device_list[0].registered_ms = vault->device_list[0].seen_ms = kStart - kElectionWindowMs - 1;
  pass_after(Duration::seconds(21600));
  EXPECT_EQ(vault->gc_calls, 1);
}

TEST_F(Passes, AClockFarFromAnotherDevicesRisingStampNeitherCollectsNorJudgesByAge) {
  const int64_t day = 24 * kHour;
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  worker->pass();  // a first listing witnesses nothing
  EXPECT_EQ(vault->gc_calls, 1);
  ASSERT_TRUE(vault->gc_age.held_ms.has_value());
  const int64_t held = *vault->gc_age.held_ms;
  EXPECT_EQ(vault->gc_age.keep_floor, std::chrono::seconds(30 * 86400));  // the window seen so far

  // The laptop stamps again while this clock jumped three days ahead.
  vault->device_list[1].seen_ms = kStart + 6 * kHour;
  wall += 3 * day;
  pass_after(Duration::seconds(21600));
  EXPECT_EQ(vault->gc_calls, 1);
  pass_after(Duration::seconds(600));
  EXPECT_EQ(vault->compact_age.keep_floor, store::kKeepForever);
  EXPECT_EQ(vault->compact_age.held_ms, held + 6 * kHour + 600000);  // the held clock ignores the jump

  // Set right, and witnessed again: it collects, and a restarted thread's
  // held clock goes on from where the last one left it.
  wall = kStart + 12 * kHour;
  vault->device_list[1].seen_ms = wall;
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());  // the jump's cycle lies ahead
  worker.emplace(config, *db, tx, control);
  worker->pass();
  EXPECT_EQ(vault->gc_calls, 2);
  EXPECT_EQ(vault->gc_age.held_ms, held + 6 * kHour + 600000);
  EXPECT_EQ(vault->gc_age.keep_floor, std::chrono::seconds(30 * 86400));
}

TEST_F(Passes, FailuresAreReportedAndTheCycleGoesOnWhereItCan) {
  ASSERT_TRUE(db->meta_set(state::meta::history_days, "7").has_value());
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  vault->keep.reset();
  vault->register_fails = true;
  vault->gc_fails = true;
  vault->gc_marks_seen = "p9";
  worker->pass();
  auto text = [](const std::string& context, const char* cause) {
    return context + ": " + store::Error::backend(cause).display();
  };
  EXPECT_EQ(events(), (std::vector<MaintenanceEvent>{Failure{"", text("version history", "settings unreadable")},
                                                     Failure{"", text("registering this device", "denied")},
                                                     Failure{"", text("cleanup", "pack listing failed")}}));
  EXPECT_EQ(meta(state::meta::history_days), "7");
  EXPECT_EQ(db->gc_seen()->count("p9"), 1u);  // kept although the collection failed
  EXPECT_EQ(status(state::status::vault_stored_bytes), "(none)");
  EXPECT_EQ(meta(state::meta::gc_last_ms), std::to_string(kStart));  // not retried before the interval

  vault->devices_fail = true;
  pass_after(Duration::seconds(21600));
  EXPECT_EQ(vault->gc_calls, 1);
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(std::get<Failure>(ev.back()).message, text("cleanup", "listing failed"));
}

// A clean-up that meets what a newer build wrote says so with the folder,
// until a fold or a collection goes through again.
TEST_F(Passes, ACleanupStoppedByANewerBuildIsShownUntilOneGoesThrough) {
  ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  vault->segments = 500;
  vault->compact_newer = vault->gc_newer = true;
  worker->pass();
  const std::string stopped(store::kNewerWroteText);
  EXPECT_EQ(events(), (std::vector<MaintenanceEvent>{Failure{"", "compacting the journal: " + stopped},
                                                     Failure{"", "cleanup: " + stopped}}));
  EXPECT_EQ(status(state::status::cleanup_stopped), stopped);
  vault->compact_newer = vault->gc_newer = false;
  pass_after(Duration::seconds(600));
  EXPECT_EQ(status(state::status::cleanup_stopped), "");
}

// --- the thread ---

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Thread : public ::testing::Test {
 protected:
  MaintenanceConfig config_for(const std::shared_ptr<FakeVault>& vault) {
    MaintenanceConfig c;
    c.device_id = kMe;
    c.device_name = "Desk";
    c.state_path = tmp.path() / "state.db";
    c.root = tmp.str();
    c.vault = vault;
    c.loop_cap = Duration::millis(10);
    return c;
  }
  std::shared_ptr<FakeVault> elected_vault() {
    auto v = std::make_shared<FakeVault>();
    v->device_list = {{kMe, "Desk", state::now_ms(), state::now_ms()}};
    return v;
  }
  void cleanup_due_now() {
    auto db = state::open(tmp.path() / "state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0").has_value());
  }
  kr::test::TempDir tmp;
};

TEST_F(Thread, StopWhileSleepingEndsTheThread) {
  auto vault = elected_vault();
  std::weak_ptr<FakeVault> gone = vault;
  Maintenance m = spawn(config_for(vault));
  vault.reset();
  ASSERT_TRUE(m.has_thread());
  ASSERT_TRUE(eventually([&] { return gone.lock()->compact_calls > 0; }));
  EXPECT_TRUE(m.stop());  // ended inside the bound, not let go
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST_F(Thread, AMovedHandleKeepsTheThreadAndTheOldOneStopsNothing) {
  auto vault = elected_vault();
  std::weak_ptr<FakeVault> gone = vault;
  std::optional<Maintenance> held;
  {
    Maintenance m = spawn(config_for(vault));
    held.emplace(std::move(m));
    EXPECT_FALSE(m.has_thread());
  }  // the moved-from handle goes here
  vault.reset();
  ASSERT_TRUE(held->has_thread());
  ASSERT_TRUE(eventually([&] { return gone.lock()->compact_calls > 0; }));
  EXPECT_TRUE(held->stop());
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST_F(Thread, StopWithinItsBoundWhileACollectionRuns) {
  cleanup_due_now();
  auto vault = elected_vault();
  vault->gc_blocks = true;
  vault->gc_result.packs_deleted = 3;
  std::weak_ptr<FakeVault> gone = vault;
  Maintenance m = spawn(config_for(vault));
  vault->wait_in_gc();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.stop());  // let go after its bound
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_FALSE(gone.expired());  // still inside the collection
  vault->release();
  vault.reset();
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));  // it ended after the step
}

TEST_F(Thread, NoStateDatabaseNoWork) {
  kr::test::write_text(tmp.path() / "file", "x");
  auto vault = elected_vault();
  auto c = config_for(vault);
  c.state_path = tmp.path() / "file" / "state.db";
  Maintenance m = spawn(std::move(c));
  // The thread drops its vault and its sender as it ends, in either order.
  bool got_message = false;
  EXPECT_TRUE(eventually([&] {
    auto r = m.receiver().try_receive();
    if (r) got_message = true;
    return vault.use_count() == 1 && !r && r.error() == NoValue::Closed;
  }));
  EXPECT_FALSE(got_message);
  m.stop();
  EXPECT_EQ(vault->compact_calls, 0);
}

TEST_F(Thread, ANewerThreadWaitsForTheOldOneWhichThenEnds) {
  cleanup_due_now();
  auto old_vault = elected_vault();
  old_vault->gc_blocks = true;
  std::weak_ptr<FakeVault> old_gone = old_vault;
  Maintenance old_m = spawn(config_for(old_vault));
  old_vault->wait_in_gc();
  old_m.stop();  // the old engine stopped; its thread is still collecting

  auto new_vault = elected_vault();
  Maintenance new_m = spawn(config_for(new_vault));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(new_vault->mu);
    EXPECT_EQ(new_vault->compact_calls, 0);  // nothing beside the old thread's collection
  }
  old_vault->release();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(new_vault->mu);
    return new_vault->compact_calls == 1;
  }));
  EXPECT_EQ(old_vault->compact_calls, 1);
  old_vault.reset();
  EXPECT_TRUE(eventually([&] { return old_gone.expired(); }));
  new_m.stop();
}

}  // namespace
}  // namespace kr::engine::maintain
