// The frame that every command runs in: a number for each call, exactly one
// answer, and a fatal internal error turned into an answer instead of the end
// of the program; and the worker pool of the commands that block (opening
// vaults, Argon2id key derivation at 64 MiB a call, walking folders).
//
//   pool.run([&] { return Answer("null"); }, reply);   // reply called once, on a worker
//
// A work item that hits a fatal internal error (kr::fatal, or any exception
// that escapes it) has its crash report written through the fatal hook and is
// answered "task {n} failed with message "{message}""; the worker goes on
// serving. Items still queued when the pool is destroyed are answered "task {n}
// was cancelled"; items already running are waited for.
//
// No item waits behind another: a storage that never answers holds only the
// worker of the call that asked it. The pool keeps its first workers ready and
// starts one more whenever an item finds none free (up to kMostWorkers); a
// worker beyond the first that has had nothing to do for kIdleEnd ends.
// Work items still wait for nothing outside them (a runner to stop, a network
// call) for longer than kLongestWait, so that threads do not pile up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/dispatch.h"

namespace kr::commands {

inline constexpr std::chrono::seconds kLongestWait{60};
inline constexpr std::chrono::seconds kIdleEnd{10};
inline constexpr size_t kMostWorkers = 256;

using Work = std::function<Answer()>;

// A fresh number for one call, counted from 1 across the program.
uint64_t next_task_number();

// Runs work on this thread and gives its answer, or the failed-task text.
Answer run_guarded(uint64_t task, const Work& work);

std::string failed_task_text(uint64_t task, std::optional<std::string_view> message);
std::string cancelled_task_text(uint64_t task);

class WorkerPool {
 public:
  // Two to four workers kept ready, by the number of cores.
  static size_t default_size();

  // `ready` workers are kept; at most `most` run at once.
  explicit WorkerPool(size_t ready = default_size(), size_t most = kMostWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues work; a free worker, or a new one when none is free, runs it once
  // and hands its answer to reply.
  void run(Work work, Reply reply);

  // The workers alive now.
  size_t size() const;

 private:
  struct Item {
    uint64_t task = 0;
    Work work;
    Reply reply;
  };
  using Threads = std::list<std::thread>;
  // Called with mu_ held.
  void start_worker();
  void serve(Threads::iterator self);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  size_t ready_ = 1;  // workers that never end while the pool lives
  size_t most_ = 1;
  size_t idle_ = 0;   // workers waiting for an item
  Threads threads_;
  // Workers that have ended on their own, joined by the next run or the end.
  std::vector<std::thread> ended_;
};

}  // namespace kr::commands
