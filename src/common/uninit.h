// Byte buffers that grow without zero-filling: for space that is written in
// full right after it is made (a pack being sealed into, a chunk being
// decompressed into), where clearing it first only costs time.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kr {

// Value-initialisation (resize, the size constructor) leaves bytes as they
// were; anything constructed from a value is constructed as usual.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using UninitBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace kr
