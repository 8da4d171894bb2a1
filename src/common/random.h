// The operating system's cryptographic random generator. A failure is a
// fatal internal error: nothing may go on without keys, salts and nonces.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kr {

void random_bytes(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace kr
