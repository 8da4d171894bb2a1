/*
 * Checks the chunk bookkeeping at hand-made times, then the retry waits and the time-bounded
 * calls. The bookkeeping tests use WriterShared from a single thread, so they take no lock. The
 * retry test runs on a clock that moves only when slept on and so costs no real time. The
 * bounded-call tests use real threads and calls that spin on a flag, which each test sets at its
 * end to let the abandoned calls return.
 */
#include "store/writer/shared.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/backend/folder_storage.h"
#include "store/writer/bounded_call.h"
#include "store/writer/bounded_storage.h"
#include "support/hooked_storage.h"
#include "support/temp_dir.h"
#include "store/writer/upload_clock.h"

namespace kr::store {
namespace {

using namespace std::chrono_literals;
using Instant = WriterShared::Instant;

// The same number gives equal ids, so a test can name a chunk again without keeping its id.
ChunkId id(uint8_t b) {
  ChunkId c;
  c.bytes.fill(b);
  return c;
}

TEST(WriterShared, KnownRules) {
  WriterShared s;
  Instant t0{};
  s.known[id(1)] = nullptr;
  s.reseed_known({{id(2), "p"}, {id(3), "q"}}, {"q"}, t0);
  EXPECT_TRUE(s.is_known(id(1)));   // in flight survives a reseed
  EXPECT_TRUE(s.is_known(id(2)));
  EXPECT_FALSE(s.is_known(id(3)));  // condemned pack
  EXPECT_FALSE(s.is_known(id(4)));
  // Distrust is switched on by hand: the chunk without a pack stays known, the one stored in p
  // does not.
  s.reseed_needed = true;
  EXPECT_TRUE(s.is_known(id(1)));
  EXPECT_FALSE(s.is_known(id(2)));
  // one allocation per pack
  s.reseed_known({{id(5), "p"}, {id(6), "p"}}, {}, t0);
  // Compares the pointers, since equal names in two allocations would pass a comparison of
  // strings.
  EXPECT_EQ(s.known[id(5)].get(), s.known[id(6)].get());
  EXPECT_TRUE(s.known.contains(id(1)));
  EXPECT_FALSE(s.known.contains(id(2)));
}

TEST(WriterShared, NotedPackChunksReplaceEarlierEntries) {
  WriterShared s;
  s.known[id(1)] = nullptr;
  s.reseed_known({{id(2), "p"}}, {"q"}, Instant{});
  s.note_pack_chunks("q", {id(3)});
  // Covers a chunk without a pack, one that moves from p to r, and one not seen before.
  s.note_pack_chunks("r", {id(1), id(2), id(4)});
  EXPECT_EQ(*s.known.at(id(1)), "r");
  EXPECT_EQ(*s.known.at(id(2)), "r");
  EXPECT_EQ(s.known.at(id(2)).get(), s.known.at(id(4)).get());
  EXPECT_FALSE(s.is_known(id(3)));  // noted in a condemned pack
  EXPECT_TRUE(s.is_known(id(4)));
}

TEST(WriterShared, RefreshLimitAndReseed) {
  WriterShared s;
  Instant t0 = Instant{} + 1000s;
  s.update_condemned({"p"}, t0);  // no limit: ignored
  EXPECT_FALSE(s.reseed_needed);
  EXPECT_TRUE(s.condemned.empty());
  EXPECT_FALSE(s.refresh_due(t0));

  s.set_refresh_limit(100s);
  EXPECT_TRUE(s.refresh_due(t0));
  // Without an earlier refresh no gap can be measured, so the map is distrusted, yet the name and
  // the time are still taken over.
  s.update_condemned({"p"}, t0);  // no last refresh yet
  EXPECT_TRUE(s.reseed_needed);
  EXPECT_TRUE(s.condemned.contains("p"));
  s.reseed_known({}, {}, t0);
  EXPECT_FALSE(s.reseed_needed);
  EXPECT_FALSE(s.refresh_due(t0 + 19s));
  EXPECT_TRUE(s.refresh_due(t0 + 20s));  // min(100 s / 4, 20 s)
  s.update_condemned({"q"}, t0 + 50s);
  EXPECT_FALSE(s.reseed_needed);
  // Taken 30 s before the last refresh, so last_refresh must not move back.
  s.update_condemned({}, t0 + 20s);  // older list: the last refresh stays
  EXPECT_EQ(s.last_refresh, t0 + 50s);
  // 101 s after the refresh at 50 s, just over the limit of 100 s.
  s.update_condemned({}, t0 + 151s);
  EXPECT_TRUE(s.reseed_needed);
  EXPECT_TRUE(s.condemned.contains("q"));  // only grows until the next reseed
  s.set_refresh_limit(43200s);
  // A new limit forgets the refresh time, which makes the next refresh due at once.
  EXPECT_FALSE(s.last_refresh);
}

TEST(WriterShared, RefreshEveryTwentySecondsAtMost) {
  WriterShared s;
  Instant t0 = Instant{} + 1000s;
  // A quarter of 40 s is 10 s, below the cap of 20 s.
  s.set_refresh_limit(40s);
  s.reseed_known({}, {}, t0);
  EXPECT_FALSE(s.refresh_due(t0 + 9s));
  EXPECT_TRUE(s.refresh_due(t0 + 10s));
  s.set_refresh_limit(43200s);
  // Needed again because setting the limit cleared last_refresh, and without one a refresh is due
  // at any time. A quarter of 12 h is 3 h, so the cap of 20 s decides.
  s.reseed_known({}, {}, t0);
  EXPECT_FALSE(s.refresh_due(t0 + 19s));
  EXPECT_TRUE(s.refresh_due(t0 + 20s));
}

// A clock whose sleeps only move its own time.
class FakeClock : public UploadClock {
 public:
  Instant now() override { return t_; }
  BootInstant boot_now() override { return BootInstant(t_.time_since_epoch()); }
  void sleep(std::chrono::milliseconds d) override {
    // Time moves before the hook runs, so a hook that sets stop does so after its sleep has been
    // counted.
    t_ += d;
    slept += d;
    if (on_sleep) on_sleep();
  }
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;

 private:
  Instant t_ = Instant{} + 1h;
};

TEST(RetryWait, DelaysAndStop) {
  uint32_t attempts[] = {1, 2, 3, 4, 5, 6, 7, 100};
  // The delay doubles up to 32 s and then stays at 60 s; attempt 100 shows that the doubling does
  // not overflow.
  int64_t secs[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (size_t i = 0; i < std::size(attempts); ++i) EXPECT_EQ(retry_delay(attempts[i]).count(), secs[i]);

  FakeClock clock;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(wait_for_retry(clock, 2s, stop));
  EXPECT_EQ(clock.slept, 2s);

  int looks = 0;
  clock.on_sleep = [&] {
    // Stop is set during the third sleep, so the wait of 60 s ends after three polls. The 2 s in
    // the sum below come from the first wait.
    if (++looks == 3) stop = true;
  };
  EXPECT_FALSE(wait_for_retry(clock, 60s, stop));
  EXPECT_EQ(clock.slept, 2s + 3 * kStopPoll);
}

TEST(BoundedCall, DoneTimedOutStopped) {
  std::atomic<bool> stop{false};
  auto done = call_bounded<int>([] { return Result<int>(5); }, 1s, stop);
  ASSERT_EQ(done.end, CallEnd::Done);
  // The first star opens the optional, the second the Result inside it.
  EXPECT_EQ(**done.result, 5);

  // Shared with the call, because an abandoned call may still read the flag after this test has
  // returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hung = [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
    return Result<int>(1);
  };
  EXPECT_EQ(call_bounded<int>(hung, 30ms, stop).end, CallEnd::TimedOut);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop = true;
  });
  // The flag is still unset, so the call cannot finish by itself; stop, set after about 20 ms,
  // must end the wait long before the limit of 10 s.
  EXPECT_EQ(call_bounded<int>(hung, 10s, stop).end, CallEnd::Stopped);
  setter.join();
  *release = true;
}

// A storage whose calls hang (a mount that stopped answering) holds one
// abandoned call: every further call, through any bounded view of it, fails
// at once without reaching it, until the hung call returns.
TEST(BoundedCall, OneAbandonedCallPerStorageTheRestRefusedUntilItReturns) {
  test::TempDir dir;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hooked = std::make_shared<test::HookedStorage>(
      std::make_unique<FolderStorage>(dir.str()), [release](std::string_view, std::string_view) {
        while (!*release) std::this_thread::sleep_for(1ms);
        // An empty optional injects no error, so a released call goes on to the folder.
        return std::optional<Error>();
      });
  CallLimits quick{50ms, uint64_t{1} << 40};
  BoundedStorage engine_view(hooked, quick), other_view(hooked, quick);
  auto first = engine_view.get("a");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().display().find("did not answer"), std::string::npos) << first.error().display();
  // Both views wrap the same storage, so a refusal through other_view shows that the abandoned
  // call counts against the storage and not the view.
  for (BoundedStorage* view : {&engine_view, &other_view, &engine_view}) {
    auto again = view->exists("b");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().display().find(kNoAnswer), std::string::npos) << again.error().display();
  }
  std::atomic<bool> stop{false};
  // Passing hooked.get() ties this call to the storage that the views wrap, though it goes through
  // neither of them.
  auto direct = call_bounded<bool>([hooked] { return hooked->exists("c"); }, 1s, stop, {}, hooked.get());
  // The refusal comes back as a finished call holding an error, not as a missing result.
  ASSERT_TRUE(direct.result && !*direct.result) << "the writer's own calls too";
  EXPECT_EQ(hooked->calls("get") + hooked->calls("exists"), 1) << "only the first call reached the storage";

  *release = true;
  // The hung call notices the flag only after its current sleep, so the storage is asked
  // repeatedly, for at most about 10 s.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !engine_view.exists("b") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(engine_view.exists("b")) << "answered again once the hung call returned";
}

}  // namespace
}  // namespace kr::store
