#include "store/writer/work_crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kr::store {
namespace {

TEST(WorkCrew, RunsEveryJobOnceRoundAfterRound) {
  for (size_t helpers : {size_t{0}, size_t{3}}) {
    WorkCrew crew(helpers);
    EXPECT_EQ(crew.size(), helpers + 1);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}}) {
      std::vector<std::atomic<int>> ran(n);
      crew.run(n, [&](size_t i) { ran[i]++; });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << helpers << " helpers, job " << i << " of " << n;
    }
  }
}

TEST(WorkCrew, JobsRunSideBySideAndAFaultComesBackAfterAllEnded) {
  WorkCrew crew(3);
  // Four jobs that each wait for all four to have started: only side by side
  // do they end.
  std::atomic<int> started{0};
  crew.run(4, [&](size_t) {
    started++;
    while (started.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 4);

  std::atomic<int> ended{0};
  EXPECT_THROW(crew.run(8,
                        [&](size_t i) {
                          if (i == 2) throw std::runtime_error("job 2");
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          ended++;
                        }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 7);
  // The crew is still usable after a fault.
  std::atomic<int> again{0};
  crew.run(5, [&](size_t) { again++; });
  EXPECT_EQ(again.load(), 5);
}

}  // namespace
}  // namespace kr::store
