// The system's inotify passed through unchanged, for test layers that change
// only some of its calls.
#pragma once

#include <memory>

#include "platform/inotify.h"

namespace kr::test {

class ForwardingInotify : public platform::Inotify {
 public:
  explicit ForwardingInotify(std::unique_ptr<platform::Inotify> real) : real_(std::move(real)) {}

  std::expected<int, std::error_code> add_watch(const std::string& dir) override { return real_->add_watch(dir); }
  void remove_watch(int watch) override { real_->remove_watch(watch); }
  std::expected<platform::Wakeup, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout) override {
    return real_->wait(timeout);
  }
  void stop() override { real_->stop(); }
  void wake() override { real_->wake(); }
  std::expected<std::vector<platform::DirEntry>, std::error_code> list(const std::string& dir) override {
    return real_->list(dir);
  }

 protected:
  std::unique_ptr<platform::Inotify> real_;
};

}  // namespace kr::test
