#include "scan/listing_ahead.h"

#include <algorithm>

#include "platform/cores.h"

namespace kr::scan {

ListingAhead::ListingAhead(platform::DirLister& lister, size_t workers) : lister_(lister), workers_(workers) {}

ListingAhead::~ListingAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t ListingAhead::default_workers() {
  // Listing is mostly system time in the file system's caches: a few
  // threads keep the walk's own thread busy, more only contend. Counted
  // once: the engine walks small subtrees often.
  static const size_t workers = [] {
    size_t cores = platform::usable_cores();
    return std::min<size_t>(3, cores > 1 ? cores - 1 : 0);
  }();
  return workers;
}

void ListingAhead::request(const std::string& dir) {
  if (workers_ == 0) return;
  {
    std::lock_guard lock(mu_);
    if (running_.contains(dir) || !pending_.insert(dir).second) return;
    if (threads_.empty())
      for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    if (idle_ == 0 || held_ >= kHeldEntries) return;
  }
  wake_.notify_one();
}

std::error_code ListingAhead::take(const std::string& dir, ListedDir& out) {
  if (workers_ > 0) {
    std::unique_lock lock(mu_);
    if (auto it = running_.find(dir); it != running_.end()) {
      done_.wait(lock, [&] { return it->second.done; });
      std::error_code ec = it->second.ec;
      const bool was_full = held_ >= kHeldEntries;
      held_ -= it->second.listed.entries.size();
      out = std::move(it->second.listed);
      running_.erase(it);
      if (was_full && held_ < kHeldEntries) wake_.notify_all();
      return ec;
    }
    pending_.erase(dir);
  }
  return read_dir(lister_, dir, out);
}

void ListingAhead::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || (!pending_.empty() && held_ < kHeldEntries); });
    --idle_;
    if (stopping_) return;
    std::string dir = std::move(pending_.extract(pending_.begin()).value());
    Slot& slot = running_[dir];
    lock.unlock();
    ListedDir listed;
    std::error_code ec = read_dir(lister_, dir, listed);
    lock.lock();
    slot.ec = ec;
    held_ += listed.entries.size();
    slot.listed = std::move(listed);
    slot.done = true;
    done_.notify_all();
  }
}

}  // namespace kr::scan
