#include "app/commands/frame.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "common/error.h"
#include "common/json.h"
#include "platform/thread_name.h"

namespace kr::commands {

namespace {

std::atomic<uint64_t> task_counter{0};

// An exception other than FatalError is a broken invariant too: it goes the
// one road of fatal errors, so that its crash report is written.
std::string report_fatal(std::string_view message) {
  try {
    kr::fatal(message);
  } catch (const FatalError& e) {
    return e.what();
  }
  return std::string(message);
}

void deliver(Reply& reply, Answer answer) {
  try {
    reply(std::move(answer));
  } catch (const std::exception& e) {
    report_fatal(std::string("answering a command: ") + e.what());
  } catch (...) {
    report_fatal("answering a command: an unknown exception");
  }
}

}  // namespace

uint64_t next_task_number() { return task_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string failed_task_text(uint64_t task, std::optional<std::string_view> message) {
  std::string out = "task " + std::to_string(task) + " failed";
  if (message) {
    out += " with message ";
    json::write_string(out, *message);
  }
  return out;
}

std::string cancelled_task_text(uint64_t task) { return "task " + std::to_string(task) + " was cancelled"; }

Answer run_guarded(uint64_t task, const Work& work) {
  try {
    return work();
  } catch (const FatalError& e) {
    // The fatal hook has written the crash report already.
    return std::unexpected(failed_task_text(task, e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(failed_task_text(task, report_fatal(e.what())));
  } catch (...) {
    report_fatal("a command's work threw an unknown exception");
    return std::unexpected(failed_task_text(task, std::nullopt));
  }
}

size_t WorkerPool::default_size() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

WorkerPool::WorkerPool(size_t ready, size_t most)
    : ready_(std::max<size_t>(ready, 1)), most_(std::max(most, ready_)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < ready_; ++i) start_worker();
}

WorkerPool::~WorkerPool() {
  std::deque<Item> left;
  Threads threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
    // From here on no worker ends on its own or is started.
    threads.swap(threads_);
    ended.swap(ended_);
  }
  wake_.notify_all();
  for (Item& item : left) deliver(item.reply, std::unexpected(cancelled_task_text(item.task)));
  for (std::thread& t : threads) t.join();
  for (std::thread& t : ended) t.join();
}

size_t WorkerPool::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::start_worker() {
  auto self = threads_.emplace(threads_.end());
  try {
    // The thread finds its slot filled: it takes mu_, which this caller holds.
    *self = std::thread([this, self] {
      platform::set_thread_name("commands");
      serve(self);
    });
  } catch (const std::system_error&) {
    // No thread to be had now: the item waits for a worker that is there.
    threads_.erase(self);
    if (threads_.empty()) fatal("starting a command worker");
  }
}

void WorkerPool::run(Work work, Reply reply) {
  Item item{next_task_number(), std::move(work), std::move(reply)};
  std::vector<std::thread> ended;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(item));
      queued = true;
      if (queue_.size() > idle_ && threads_.size() < most_) start_worker();
      wake_.notify_one();
      ended.swap(ended_);
    }
  }
  // They have left their loop: only their return is left to wait for.
  for (std::thread& t : ended) t.join();
  if (!queued) deliver(item.reply, std::unexpected(cancelled_task_text(item.task)));
}

void WorkerPool::serve(Threads::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woke) {
      if (threads_.size() <= ready_) continue;
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
    {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // The item is out of its slot before it runs, so it runs at most once.
      Answer answer = run_guarded(item.task, item.work);
      item.work = nullptr;
      deliver(item.reply, std::move(answer));
    }
    lock.lock();
  }
}

}  // namespace kr::commands
