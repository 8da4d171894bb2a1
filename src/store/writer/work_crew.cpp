/*
 * Spreads numbered jobs over helper threads and the caller, which draw the next index from one
 * counter under a mutex. run() publishes a round and wakes the helpers; they and the caller drain
 * it through take_jobs(), and the caller then waits for jobs still running. Helpers sleep between
 * rounds until the destructor sets quit_.
 */
#include "store/writer/work_crew.h"

#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace kr::store {

WorkCrew::WorkCrew(size_t helpers) {
  for (size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkCrew::~WorkCrew() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkCrew::take_jobs(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    size_t i = next_++;
    ++running_;
    // The reference stays valid while unlocked, since run() cannot return until running_ drops to
    // 0.
    const std::function<void(size_t)>& job = *job_;
    lock.unlock();
    std::exception_ptr fault;
    try {
      job(i);
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    // Only the first fault is kept, and the remaining jobs still run.
    if (fault && !fault_) fault_ = fault;
    --running_;
    if (next_ == count_ && running_ == 0) done_.notify_all();
  }
}

void WorkCrew::help() {
  platform::set_thread_name("chunk-scan");
  std::unique_lock lock(mu_);
  uint64_t seen = 0;
  while (true) {
    // A helper that wakes after its round has ended finds next_ equal to count_ and takes nothing.
    wake_.wait(lock, [&] { return quit_ || round_ != seen; });
    if (quit_) return;
    seen = round_;
    take_jobs(lock);
  }
}

void WorkCrew::run(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  if (n == 1 || helpers_.empty()) {
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::unique_lock lock(mu_);
  job_ = &job;
  count_ = n;
  next_ = 0;
  fault_ = nullptr;
  ++round_;
  wake_.notify_all();
  take_jobs(lock);
  done_.wait(lock, [&] { return next_ == count_ && running_ == 0; });
  job_ = nullptr;
  count_ = 0;
  next_ = 0;
  if (std::exception_ptr fault = std::exchange(fault_, nullptr)) std::rethrow_exception(fault);
}

}  // namespace kr::store
