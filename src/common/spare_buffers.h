// Pack buffers that come back once their pack is stored, kept for the next
// packs of the same writer. A fresh buffer of 16 MiB or more is a fresh
// mapping whose every page faults on first touch, and while the kernel maps
// those pages the sealing workers that fault too wait on each other; a
// buffer used before is resident already. At most a few are kept, so the
// memory held is that of the most packs that were alive at once.
#pragma once

#include <mutex>
#include <vector>

#include "store/pack/pack.h"

namespace kr::store {

class SparePacks {
 public:
  explicit SparePacks(size_t reserve) : reserve_(reserve) {}

  // An empty buffer with room for `reserve` bytes.
  pack::PackBytes take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        pack::PackBytes b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    pack::PackBytes b;
    b.reserve(reserve_);
    return b;
  }

  // Lets the kept buffers go, once the writer has nothing to do.
  void clear() {
    std::vector<pack::PackBytes> gone;
    std::lock_guard lock(mu_);
    gone.swap(spare_);
  }

  // Keeps a buffer whose pack is done with, unless enough are kept already
  // or it is too small to be of use.
  void give(pack::PackBytes b) {
    if (b.capacity() < reserve_) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 4;
  const size_t reserve_;
  std::mutex mu_;
  std::vector<pack::PackBytes> spare_;
};

}  // namespace kr::store
