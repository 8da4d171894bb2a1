// The frame that every command runs in: a number for each call, exactly one
// answer, and a fatal internal error turned into an answer instead of the end
// of the program; and the bounded worker pool of the commands that block
// (opening vaults, Argon2id key derivation at 64 MiB a call, walking folders).
//
//   pool.run([&] { return Answer("null"); }, reply);   // reply called once, on a worker
//
// A work item that hits a fatal internal error (kr::fatal, or any exception
// that escapes it) has its crash report written through the fatal hook and is
// answered "task {n} failed with message "{message}""; the worker goes on
// serving. Items still queued when the pool is destroyed are answered "task {n}
// was cancelled"; items already running are waited for.
//
// Work items wait for nothing outside them for longer than kLongestWait (a
// runner to stop, a network call): the pool is bounded, and a worker that
// never returns is lost to every later command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

using Work = std::function<Answer()>;

// A fresh number for one call, counted from 1 across the program.
uint64_t next_task_number();

// Runs work on this thread and gives its answer, or the failed-task text.
Answer run_guarded(uint64_t task, const Work& work);

std::string failed_task_text(uint64_t task, std::optional<std::string_view> message);
std::string cancelled_task_text(uint64_t task);

class WorkerPool {
 public:
  // Two to four workers, by the number of cores.
  static size_t default_size();

  explicit WorkerPool(size_t workers = default_size());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues work; a free worker runs it once and hands its answer to reply.
  void run(Work work, Reply reply);

  size_t size() const { return threads_.size(); }

 private:
  struct Item {
    uint64_t task = 0;
    Work work;
    Reply reply;
  };
  void serve();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kr::commands
