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

// Fills the span completely, or returns false. The operating system's
// generator unless a test put another in place, to see a failure handled;
// returns the one it replaces.
using RandomSource = bool (*)(std::span<uint8_t>);
RandomSource set_random_source(RandomSource source);

}  // namespace kr
