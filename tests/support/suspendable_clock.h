// An upload clock for tests: retry waits pass at once and are counted, and
// the boot clock follows the steady one but moves alone for a suspend.
#pragma once

#include <chrono>
#include <mutex>

#include "store/writer/upload_clock.h"

namespace kr::test {

class SuspendableClock final : public store::UploadClock {
 public:
  Instant now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  BootInstant boot_now() override {
    std::lock_guard lock(mu_);
    return BootInstant(t_.time_since_epoch() + asleep_);
  }
  void sleep(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    t_ += d;
    slept_ += d;
  }
  void suspend(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    asleep_ += d;
  }
  std::chrono::milliseconds slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  std::mutex mu_;
  Instant t_ = Instant{} + std::chrono::hours(1);
  std::chrono::milliseconds slept_{0};
  std::chrono::milliseconds asleep_{0};
};

}  // namespace kr::test
