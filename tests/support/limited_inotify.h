// The system's inotify with a limit of live watches of the test's own
// choosing: past it, add_watch fails with ENOSPC as the kernel does once the
// account's fs.inotify.max_user_watches are taken.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/forwarding_inotify.h"

namespace kr::test {

class LimitedInotify : public ForwardingInotify {
 public:
  LimitedInotify(std::unique_ptr<platform::Inotify> real, size_t limit) : ForwardingInotify(std::move(real)), limit_(limit) {}

  void set_limit(size_t n) {
    std::lock_guard lock(mu_);
    limit_ = n;
  }
  // The folders that hold a watch now, sorted.
  std::vector<std::string> watched() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [_, dir] : live_) out.push_back(dir);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::expected<int, std::error_code> add_watch(const std::string& dir) override {
    std::lock_guard lock(mu_);
    auto wd = real_->add_watch(dir);
    if (!wd || live_.contains(*wd)) return wd;
    if (live_.size() >= limit_) {
      real_->remove_watch(*wd);
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    live_[*wd] = dir;
    return wd;
  }
  void remove_watch(int watch) override {
    std::lock_guard lock(mu_);
    live_.erase(watch);
    real_->remove_watch(watch);
  }
  std::expected<platform::Wakeup, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout) override {
    auto w = real_->wait(timeout);
    std::lock_guard lock(mu_);
    if (w)
      for (const auto& r : w->records)
        if (r.change == platform::Change::Ignored) live_.erase(r.watch);
    return w;
  }

 private:
  std::mutex mu_;
  std::map<int, std::string> live_;
  size_t limit_;
};

}  // namespace kr::test
