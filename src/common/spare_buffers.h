// Large buffers that come back once their content is done with, kept for the
// next ones of the same kind. A fresh buffer of 16 MiB or more is a fresh
// mapping whose every page faults on first touch, and while the kernel maps
// those pages the threads that fault too wait on each other; a buffer used
// before is resident already. At most a few are kept, so the memory held is
// that of the most buffers that were alive at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace kr {

template <class Buffer>
class SpareBuffers {
 public:
  // prepare, when given, is called once with the room of each fresh buffer
  // (to advise the system on how to back it).
  using Prepare = void (*)(const void* start, size_t length);
  SpareBuffers(size_t reserve, size_t kept, Prepare prepare = nullptr)
      : reserve_(reserve), kept_(kept), prepare_(prepare) {}

  // An empty buffer with room for `reserve` bytes.
  Buffer take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    Buffer b;
    b.reserve(reserve_);
    if (prepare_) prepare_(b.data(), b.capacity());
    return b;
  }

  // Lets the kept buffers go, once their owner has nothing to do.
  void clear() {
    std::vector<Buffer> gone;
    std::lock_guard lock(mu_);
    gone.swap(spare_);
  }

  // Keeps a buffer that is done with, unless enough are kept already or it
  // is too small to be of use.
  void give(Buffer b) {
    if (b.capacity() < reserve_) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (spare_.size() < kept_) spare_.push_back(std::move(b));
  }

 private:
  const size_t reserve_;
  const size_t kept_;
  const Prepare prepare_;
  std::mutex mu_;
  std::vector<Buffer> spare_;
};

}  // namespace kr
