#include "engine/settle/settle.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace kr::engine {
namespace {

Duration ms(uint64_t v) { return Duration::millis(v); }

std::vector<std::string> paths(const TakeDue& t) {
  std::vector<std::string> out;
  for (const auto& d : t.due) out.push_back(d.path);
  return out;
}

class SettleTest : public ::testing::Test {
 protected:
  Instant at(uint64_t millis) { return t0 + ms(millis); }
  Instant t0{5000, 0};
  Settle s{SettleOptions{}};
};

TEST(Clock, SumsDifferencesAndSaturation) {
  Instant a{10, 900'000'000};
  EXPECT_EQ(a + ms(200), (Instant{11, 100'000'000}));
  EXPECT_EQ((Instant{11, 100'000'000}).since(a), ms(200));
  EXPECT_EQ(a.since(Instant{11, 0}), Duration{});  // toward an earlier instant: zero
  EXPECT_EQ(Duration::seconds(1).times(uint64_t{1} << 16), Duration::seconds(65536));
  EXPECT_EQ(Duration::max().times(2), Duration::max());
  EXPECT_THROW((Instant{UINT64_MAX, 0} + Duration::seconds(1)), FatalError);
  ManualClock clock;
  Instant start = clock.now();
  clock.advance(ms(1500));
  EXPECT_EQ(clock.now().since(start), ms(1500));
  Instant first = steady_clock().now();
  EXPECT_LE(first, steady_clock().now());
}

TEST_F(SettleTest, DueExactlyAtTheQuietTimeAndRetouchPushesIt) {
  s.touch("a.txt", "", at(0));
  s.touch("b.txt", "", at(0));
  EXPECT_EQ(s.next_deadline(), at(2000));
  EXPECT_TRUE(s.take_due(at(1999), 4096).due.empty());
  s.touch("b.txt", "", at(1500));
  EXPECT_EQ(paths(s.take_due(at(2000), 4096)), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(s.take_due(at(3499), 4096).due.empty());
  auto t = s.take_due(at(3500), 4096);
  ASSERT_EQ(paths(t), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(t.due[0].first_change, at(0));
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_EQ(s.next_deadline(), std::nullopt);
}

TEST_F(SettleTest, TwentiethDistinctPathMakesTheGroupHot) {
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(s.touch("r/" + std::to_string(i), "r", at(i * 50)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.touch("r/0", "r", at(1000)));  // the same path counts once
  EXPECT_TRUE(s.touch("r/19", "r", at(1500)));
  EXPECT_FALSE(s.touch("r/20", "r", at(1600)));  // already hot: reported once
  EXPECT_TRUE(s.is_hot("r"));
  EXPECT_EQ(s.hot_groups(), std::vector<std::string>{"r"});
  EXPECT_FALSE(s.is_hot("other"));
}

TEST_F(SettleTest, TouchExactlyTwoSecondsOldNoLongerCounts) {
  s.touch("r/first", "r", at(0));
  for (int i = 1; i < 19; ++i) s.touch("r/" + std::to_string(i), "r", at(1000));
  // r/first is exactly burst_window old at 2000: 19 recent paths with this one.
  EXPECT_FALSE(s.touch("r/19", "r", at(2000)));
  EXPECT_TRUE(s.touch("r/20", "r", at(2000)));
}

TEST_F(SettleTest, HotGroupHoldsUntilQuietForFiveSecondsThenReleasesInTheSameCall) {
  for (int i = 0; i < 20; ++i) s.touch("r/" + std::to_string(i), "r", at(0));
  s.touch("other.txt", "", at(0));
  // Deadline passed, but the group holds its paths; the cool group's path goes.
  EXPECT_EQ(paths(s.take_due(at(2000), 4096)), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(s.next_deadline(), at(5000));
  auto early = s.take_due(at(4999), 4096);
  EXPECT_TRUE(early.due.empty());
  EXPECT_TRUE(early.cooled.empty());
  auto t = s.take_due(at(5000), 4096);
  EXPECT_EQ(t.cooled, std::vector<std::string>{"r"});
  EXPECT_EQ(t.due.size(), 20u);
  EXPECT_FALSE(s.is_hot("r"));
}

TEST_F(SettleTest, ContinuousTouchesDoNotDelayTheSixtySecondRelease) {
  for (int i = 0; i < 20; ++i) s.touch("r/" + std::to_string(i), "r", at(0));
  // Other paths of the group keep changing every second.
  for (uint64_t t = 1000; t <= 61000; t += 1000) {
    s.touch("r/busy" + std::to_string(t % 3), "r", at(t));
    auto due = s.take_due(at(t), 4096);
    if (t < 60000) {
      EXPECT_TRUE(due.due.empty()) << t;
    } else if (t == 60000) {
      EXPECT_EQ(due.due.size(), 20u);  // queued at 0, held for hot_max
      EXPECT_TRUE(due.cooled.empty());
    }
  }
  EXPECT_TRUE(s.is_hot("r"));
}

TEST_F(SettleTest, NextDeadlineOfHeldEntriesAndIdleHotGroups) {
  for (int i = 0; i < 20; ++i) s.touch("r/" + std::to_string(i), "r", at(0));
  EXPECT_EQ(s.next_deadline(), at(5000));
  s.touch("r/0", "r", at(4000));
  // A held entry wakes at the earlier of cooling and hot_max, never before
  // its own deadline.
  EXPECT_EQ(s.next_deadline(), at(9000));
  EXPECT_TRUE(s.take_due(at(6000), 4096).due.empty());
  // Take them all after cooling; the group stays hot-free and is dropped.
  auto t = s.take_due(at(9000), 4096);
  EXPECT_EQ(t.cooled, std::vector<std::string>{"r"});
  EXPECT_EQ(t.due.size(), 20u);
  EXPECT_EQ(s.next_deadline(), std::nullopt);

  // A hot group with nothing queued still asks to be woken to cool.
  SettleOptions no_hold;
  no_hold.hot_max = {};
  Settle h{no_hold};
  for (int i = 0; i < 20; ++i) h.touch("r/" + std::to_string(i), "r", at(0));
  EXPECT_EQ(h.take_due(at(2000), 4096).due.size(), 20u);
  EXPECT_TRUE(h.is_hot("r"));
  EXPECT_EQ(h.next_deadline(), at(5000));
  EXPECT_EQ(h.take_due(at(5000), 0).cooled, std::vector<std::string>{"r"});  // limit 0 still cools
  EXPECT_EQ(h.next_deadline(), std::nullopt);
}

TEST_F(SettleTest, DeferralDelaysDoubleUpToTheCap) {
  // 1, 2, 4, 8, 16, 32 s, then 60 s from the seventh deferral on; defers keeps counting.
  const uint64_t expected_ms[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  s.touch("f", "", at(0));
  DuePath d = s.take_due(at(2000), 4096).due.at(0);
  Instant now = at(2000);
  for (uint64_t delay : expected_ms) {
    s.defer(d, now);
    EXPECT_EQ(s.next_deadline(), now + ms(delay));
    EXPECT_TRUE(s.take_due(now + ms(delay - 1), 4096).due.empty());
    now = now + ms(delay);
    d = s.take_due(now, 4096).due.at(0);
    EXPECT_EQ(d.first_change, at(0));
  }
  EXPECT_EQ(d.defers, 8u);
  for (uint32_t n : {16u, 17u, 40u}) {
    d.defers = n;
    s.defer(d, now);
    EXPECT_EQ(s.next_deadline(), now + ms(60000));
    EXPECT_EQ(s.entry("f")->defers, n + 1);
    d = s.take_due(now + ms(60000), 1).due.at(0);
  }
}

TEST_F(SettleTest, RetouchAfterDeferralResetsDefersButKeepsQueueTimes) {
  s.touch("f", "", at(0));
  DuePath d = s.take_due(at(2000), 4096).due.at(0);
  s.defer(d, at(2000));
  s.touch("f", "g2", at(2500));
  const SettleEntry* e = s.entry("f");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->defers, 0u);
  EXPECT_EQ(e->deadline, at(4500));
  EXPECT_EQ(e->queued_at, at(2000));
  EXPECT_EQ(e->first_change, at(0));
  EXPECT_EQ(e->group, "g2");
}

TEST_F(SettleTest, PuttingBackAPathTouchedMeanwhileChangesNothing) {
  s.touch("f", "", at(0));
  DuePath d = s.take_due(at(2000), 4096).due.at(0);
  d.defers = 3;
  s.touch("f", "", at(2100));
  s.defer(d, at(2200));
  s.requeue_at(d, at(9000));
  s.reinsert("f", "", at(9000));
  EXPECT_EQ(s.entry("f")->deadline, at(4100));
  EXPECT_EQ(s.entry("f")->defers, 0u);

  // Without a newer touch: a requeue keeps defers and first change; a reinsert has none.
  s.take_due(at(4100), 4096);
  s.requeue_at(d, at(7000));
  EXPECT_EQ(s.entry("f")->defers, 3u);
  EXPECT_EQ(s.entry("f")->first_change, at(0));
  EXPECT_EQ(s.entry("f")->queued_at, at(7000));
  s.reinsert("g", "grp", at(7000));
  auto t = s.take_due(at(7000), 4096);
  ASSERT_EQ(t.due.size(), 2u);
  EXPECT_EQ(t.due[1].path, "g");
  EXPECT_EQ(t.due[1].first_change, std::nullopt);  // the group was never created: not hot
}

TEST_F(SettleTest, APathTouchedWithoutPauseComesDueAMinuteAfterItsFirstTouchAndAgainAMinuteLater) {
  // A log line a second: the quiet time alone would never come.
  uint64_t t = 0;
  auto touch_until = [&](uint64_t end) {
    std::vector<uint64_t> due_at;
    for (; t <= end; t += 1000) {
      s.touch("app.log", "", at(t));
      if (!s.take_due(at(t), 10).due.empty()) due_at.push_back(t);
    }
    return due_at;
  };
  EXPECT_EQ(touch_until(59'000), std::vector<uint64_t>{});
  EXPECT_EQ(touch_until(130'000), (std::vector<uint64_t>{60'000, 121'000}));
  // Once the writes stop, the quiet time alone decides again.
  EXPECT_EQ(s.take_due(at(132'000), 10).due.size(), 1u);
  s.touch("app.log", "", at(200'000));
  EXPECT_TRUE(s.take_due(at(201'999), 10).due.empty());
  EXPECT_EQ(s.take_due(at(202'000), 10).due.size(), 1u);
}

TEST_F(SettleTest, DueListSortedByBytesAndLimited) {
  for (const char* p : {"b", "a/x", "a", "B", "a/", "\xc3\xa9"}) s.touch(p, "", at(0));
  EXPECT_EQ(paths(s.take_due(at(2000), 4096)),
            (std::vector<std::string>{"B", "a", "a/", "a/x", "b", "\xc3\xa9"}));
  for (int i = 0; i < 10; ++i) s.touch(std::to_string(i), "", at(0));
  EXPECT_EQ(s.take_due(at(2000), 4).due.size(), 4u);
  EXPECT_EQ(s.pending(), 6u);
  EXPECT_EQ(s.next_deadline(), at(2000));  // the rest goes in the next pass without waiting
  EXPECT_EQ(s.take_due(at(2000), 4096).due.size(), 6u);
}

TEST(RunnerWait, CappedAtAQuarterSecondOrTheLongestGiven) {
  Instant now{100, 0};
  EXPECT_EQ(runner_wait(std::nullopt, now), Duration::millis(250));
  EXPECT_EQ(runner_wait(now + Duration::millis(100), now), Duration::millis(100));
  EXPECT_EQ(runner_wait(now + Duration::seconds(9), now), Duration::millis(250));
  EXPECT_EQ(runner_wait(Instant{99, 0}, now), Duration{});
  EXPECT_EQ(runner_wait(now + Duration::seconds(9), now, Duration::seconds(15)), Duration::seconds(9));
}

}  // namespace
}  // namespace kr::engine
