// Bytes that do not compress and do not repeat, the same for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/backend/storage.h"

namespace kr::test {

inline store::Bytes pseudo_random(size_t n, uint64_t seed) {
  store::Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace kr::test
