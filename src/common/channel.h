// A channel between two threads: one sending end, one receiving end. Values
// arrive in the order sent. Without a capacity sending never waits; with one,
// a send waits while that many values are queued. When either end is dropped
// (or closed), the channel is closed: sends fail from then on, also one that
// was waiting for room, and the receiver still gets every value sent before,
// then learns of the closure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kr {

// Why a receive gave no value.
enum class NoValue {
  Empty,   // nothing arrived (in time)
  Closed,  // nothing left, and nothing will ever arrive
};

namespace channel_detail {

template <class T>
struct Shared {
  explicit Shared(size_t capacity) : capacity(capacity) {}

  const size_t capacity;  // 0: unbounded
  std::mutex mu;
  std::condition_variable cv;     // a value arrived, or the channel closed
  std::condition_variable space;  // a value left, or the channel closed
  std::deque<T> queue;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    space.notify_all();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // False when the channel is closed: the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    {
      std::unique_lock lock(s_->mu);
      if (s_->capacity)
        s_->space.wait(lock, [&] { return s_->closed || s_->queue.size() < s_->capacity; });
      if (s_->closed) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  // How many values wait for the receiver: a sender that must not let the
  // queue grow without end folds what it would send into less.
  size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  void close() {
    if (s_) s_->close();
    s_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  std::expected<T, NoValue> try_receive() { return receive_for(std::chrono::nanoseconds::zero()); }

  // Waits up to timeout for a value.
  std::expected<T, NoValue> receive_for(std::chrono::nanoseconds timeout) {
    if (!s_) return std::unexpected(NoValue::Closed);
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->closed; });
    return pop(lock);
  }

  // Waits for a value as long as it takes; Closed once nothing is left.
  std::expected<T, NoValue> receive() {
    if (!s_) return std::unexpected(NoValue::Closed);
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->closed; });
    return pop(lock);
  }

  // Everything queued now, never waiting.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!s_) return out;
    {
      std::lock_guard lock(s_->mu);
      out.assign(std::make_move_iterator(s_->queue.begin()), std::make_move_iterator(s_->queue.end()));
      s_->queue.clear();
    }
    s_->space.notify_all();
    return out;
  }

  void close() {
    if (s_) s_->close();
    s_.reset();
  }

 private:
  std::expected<T, NoValue> pop(std::unique_lock<std::mutex>& lock) {
    if (s_->queue.empty()) return std::unexpected(s_->closed ? NoValue::Closed : NoValue::Empty);
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    lock.unlock();
    s_->space.notify_one();
    return value;
  }

  std::shared_ptr<channel_detail::Shared<T>> s_;
};

// capacity 0: sending never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto s = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kr
