// A queue between the writer and its upload thread. With a capacity, send
// waits while the queue is full; an unbounded one never waits. The sending
// side closes it (receive then drains and ends); the receiving side marks it
// gone when it ends (send then fails at once, also while waiting).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kr::store {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False when the receiver is gone; the value is dropped.
  bool send(T value) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return receiver_gone_ || capacity_ == 0 || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }

  // The next value, waiting for one; none once closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  // Everything queued now, never waiting.
  std::vector<T> drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    changed_.notify_all();
    return out;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // The receiver has ended: queued values are dropped and senders fail.
  void receiver_ended() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace kr::store
