// A few threads that join the caller's thread in running numbered jobs side
// by side: the writer spreads the search for a file's cut points, and the
// naming of its chunks, over them.
//
//   WorkCrew crew(3);                                  // the caller and 3 helpers
//   crew.run(pieces, [&](size_t i) { scan(piece[i]); });  // returns once all ran
//
// One caller at a time. A single job runs on the caller's thread alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kr::store {

class WorkCrew {
 public:
  // A helper that cannot be started is done without.
  explicit WorkCrew(size_t helpers);
  ~WorkCrew();
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;

  // The threads that run jobs, the caller's among them.
  size_t size() const { return helpers_.size() + 1; }

  // Runs job(i) once for every i < n and returns when every one has ended;
  // the first exception a job threw is thrown here then.
  void run(size_t n, const std::function<void(size_t)>& job);

 private:
  void help();
  // Takes and runs jobs of the current round until none is left.
  void take_jobs(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable wake_;  // a round began, or quitting
  std::condition_variable done_;  // a job of the round ended
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0;    // jobs in the round
  size_t next_ = 0;     // the next job to take
  size_t running_ = 0;  // jobs taken and not ended
  uint64_t round_ = 0;
  std::exception_ptr fault_;
  bool quit_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace kr::store
