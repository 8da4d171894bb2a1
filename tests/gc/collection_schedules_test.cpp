// Two collectors and a writer interleaved at every storage call, with time
// jumps for suspends and stalls, kills and batches given up: no schedule
// loses a version that was committed before it or reported committed in it.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "schedules.h"

namespace kr::test {
namespace {

bool index_put(const World::Call& c) { return c.op == "put" && c.key.starts_with("index/"); }
bool pack_removal(const World::Call& c) { return c.op == "remove" && c.key.starts_with("packs/"); }
bool marker_check(const World::Call& c) { return c.op == "exists" && c.key.starts_with("gc/condemned/"); }

// The writer's batch waits to be named while collector A first sees its
// pack unnamed, condemns it a day later, and a day after that begins the
// collection that will delete it.
void condemned_while_asleep(Scene& scene, bool reuse, bool own = false) {
  scene.hold_batch(reuse, own);
  ASSERT_TRUE(scene.run_until("W", index_put));
  for (int day = 0; day < 2; ++day) {
    scene.start_call("A");
    scene.run_out("A");
    scene.jump(25 * kHour);
  }
  scene.start_call("A");
}

// Collector A lists the marker of the writer's pack and scans before the
// pack is named, then stalls; the writer names its pack and finds the
// marker; collector B, elected meanwhile, collects twice, 40 minutes apart;
// the writer goes on; A wakes and goes on with the collection it began.
TEST(CollectionSchedules, AStaleCollectorNeverDeletesAPackAnotherSawNamed) {
  TempDir dir;
  Scene scene(dir.path());
  ASSERT_NO_FATAL_FAILURE(condemned_while_asleep(scene, false));
  ASSERT_TRUE(scene.run_until("A", pack_removal));
  ASSERT_TRUE(scene.run_until("W", marker_check));
  scene.release("W");
  for (int i = 0; i < 2; ++i) {
    scene.start_call("B");
    scene.run_out("B");
    scene.jump(40 * kMinute);
  }
  scene.run_out("W");
  EXPECT_TRUE(scene.writer_idle());
  scene.run_out("A");
  ASSERT_NO_FATAL_FAILURE(scene.verify());
}

// Collector A lists the index before the writer's segment lands and is
// about to delete the condemned pack; the writer, asleep past its refresh
// limit, names the pack and then gives the batch up. With `kill`, the
// writer is killed right after naming it instead, and A deletes the pack
// at once. Either way the other computer's pack, which holds the same
// chunks, keeps its file.
TEST(CollectionSchedules, ABatchGivenUpOrKilledAfterNamingItsPackLosesNoOtherPack) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "writer killed" : "batch given up");
    TempDir dir;
    Scene scene(dir.path());
    ASSERT_NO_FATAL_FAILURE(condemned_while_asleep(scene, true));
    ASSERT_TRUE(scene.run_until("A", [](const World::Call& c) { return c.op == "list" && c.key == "index/"; }));
    scene.release("A");
    ASSERT_TRUE(scene.run_until("A", pack_removal));
    scene.release("W");  // the index segment lands
    if (kill) {
      scene.kill_writer();
    } else {
      scene.run_out("W");
      EXPECT_TRUE(scene.writer_idle());
    }
    scene.run_out("A");
    ASSERT_NO_FATAL_FAILURE(scene.verify());
  }
}

// Collector A's delete of the writer's condemned pack hangs past its time
// limit (a share whose link dropped) and A gives it up; the writer then
// (whose chunks it alone holds) names its pack and counts its batch
// stored, after its 30-minute wait or,
// with `withdrawn`, once collector B, elected meanwhile, saw the pack named;
// only then does the old delete land. What the writer counted stored must
// not be what that delete takes.
TEST(CollectionSchedules, ADeleteGivenUpThatLandsAfterTheWriterCountedItsBatchStoredTakesNothingItNeeds) {
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "a later collection saw the pack named" : "the writer waited out the hold");
    TempDir dir;
    Scene scene(dir.path());
    ASSERT_NO_FATAL_FAILURE(condemned_while_asleep(scene, false, true));
    ASSERT_TRUE(scene.run_until("A", pack_removal));
    scene.jump(2 * kMinute);
    scene.release("A");  // given up: it lands later
    scene.run_out("A");
    if (withdrawn) {
      ASSERT_TRUE(scene.run_until("W", marker_check));
      scene.release("W");
      for (int i = 0; i < 2; ++i) {
        scene.jump(40 * kMinute);
        scene.start_call("B");
        scene.run_out("B");
      }
    }
    scene.run_out("W");
    EXPECT_TRUE(scene.writer_idle());
    EXPECT_TRUE(scene.land_late());
    ASSERT_NO_FATAL_FAILURE(scene.verify());
  }
}

// A pack that a marker holds once it is named, with nobody collecting: the
// writer counts its batch stored once the collector's hold has passed since
// it named the pack, and not before.
TEST(CollectionSchedules, AWriterEndsItsWaitForAMarkerWithinTheHoldWhetherOrNotAnyoneCollects) {
  TempDir dir;
  Scene scene(dir.path());
  scene.hold_batch(false);
  ASSERT_TRUE(scene.run_until("W", index_put));
  scene.release("W");
  const int64_t named = scene.world().now();
  ASSERT_TRUE(scene.run_until("W", marker_check));
  const std::string pack = scene.waiting("W")->key.substr(store::gc::kCondemnedPrefix.size());
  ASSERT_NO_FATAL_FAILURE(scene.condemn(pack));
  scene.run_out("W");
  EXPECT_TRUE(scene.writer_idle());
  const int64_t waited = scene.world().now() - named;
  EXPECT_GE(waited, 30 * kMinute);
  EXPECT_LT(waited, 32 * kMinute);
  ASSERT_NO_FATAL_FAILURE(scene.verify());
}

// Seeded random schedules: at each step one party's waiting call goes (or
// a collector begins a collection), time may jump by minutes to days, a
// party may stall for a stretch of steps, the writer may be killed and a
// collector's call cut off.
class Explorer {
 public:
  Explorer(Scene& scene, uint64_t seed) : scene_(scene), rng_(seed) {}

  void run(bool reuse) {
    if (chance(3)) scene_.collector("B").skew = 2 * kDay;
    scene_.hold_batch(reuse, chance(2));
    static const int64_t jumps[] = {kMinute, 40 * kMinute, 13 * kHour, 26 * kHour, 3 * kDay};
    std::map<std::string, int> stalled;
    // Half the schedules have the writer asleep before it names its pack
    // until some point inside collector A's second or third collection.
    const bool asleep = chance(2);
    const int wake_collection = 2 + static_cast<int>(pick(2)), wake_call = static_cast<int>(pick(16));
    std::map<std::string, int> made;  // calls of the party's current collection
    for (int step = 0; step < 3000; ++step) {
      std::vector<std::string> ready, free;
      for (const std::string& party : scene_.parties()) {
        const bool collector = party != "W";
        if (scene_.waiting(party) ||
            (collector && !scene_.collector_busy(party) && scene_.collector(party).calls < kCallsEach))
          ready.push_back(party);
      }
      if (ready.empty()) return;
      auto held = [&](const std::string& p) {
        if (stalled[p] > 0) return true;
        auto call = scene_.waiting(p);
        return p == "W" && asleep && call && call->op == "put" && call->key.starts_with("index/") &&
               (scene_.collector("A").calls < wake_collection ||
                (scene_.collector("A").calls == wake_collection && made["A"] < wake_call));
      };
      for (const std::string& p : ready)
        if (!held(p)) free.push_back(p);
      if (free.empty()) free = ready;
      for (auto& [p, n] : stalled) n = std::max(0, n - 1);

      if (chance(8)) {
        const int64_t by = jumps[pick(std::size(jumps))];
        scene_.jump(by);
        trace_ << "[+" << by / kMinute << "min] ";
      }
      if (chance(12)) stalled[scene_.parties()[pick(3)]] = 5 + static_cast<int>(pick(60));
      // A change given up after its time limit lands at some later moment.
      if (chance(10) && scene_.land_late()) trace_ << "(a late change lands) ";

      const std::string party = free[pick(free.size())];
      auto call = scene_.waiting(party);
      // A collector about to change something may stall there a long while.
      if (call && party != "W" && call->op == "remove" && stalled[party] == 0 && chance(3)) {
        stalled[party] = 20 + static_cast<int>(pick(80));
        continue;
      }
      if (!call) {
        if (chance(2)) {
          scene_.jump(26 * kHour);
          trace_ << "[+1560min] ";
        }
        trace_ << party << ":start ";
        made[party] = 0;
        scene_.start_call(party);
      } else if (party == "W" && chance(150)) {
        trace_ << "W:killed ";
        scene_.kill_writer();
      } else {
        const bool cut = party != "W" && chance(150);
        trace_ << party << ":" << call->op << " " << call->key << (cut ? " (cut off)" : "") << " ";
        ++made[party];
        scene_.release(party, cut);
      }
    }
    ADD_FAILURE() << "the schedule never ran out";
  }

  std::string trace() const { return trace_.str(); }

 private:
  static constexpr int kCallsEach = 4;
  bool chance(int one_in) { return pick(one_in) == 0; }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Scene& scene_;
  std::mt19937_64 rng_;
  std::ostringstream trace_;
};

TEST(CollectionSchedules, NoSeededScheduleLosesACommittedVersion) {
  constexpr uint64_t kSchedules = 300;
  for (uint64_t seed = 1; seed <= kSchedules; ++seed) {
    TempDir dir;
    std::string trace;
    {
      Scene scene(dir.path());
      Explorer explorer(scene, seed);
      explorer.run(seed % 2 == 0);
      trace = explorer.trace();
      scene.verify();
    }
    if (HasFailure()) {
      ADD_FAILURE() << "schedule " << seed << ": " << trace;
      return;
    }
  }
}

}  // namespace
}  // namespace kr::test
