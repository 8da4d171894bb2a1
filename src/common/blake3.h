// BLAKE3: plain, keyed and key-derivation hashing, whole or streaming.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kr::blake3 {

using Digest = std::array<uint8_t, 32>;
using Key = std::array<uint8_t, 32>;

Digest hash(std::span<const uint8_t> data);
Digest keyed_hash(const Key& key, std::span<const uint8_t> data);
// Derives 32 bytes of key material for a fixed context string.
Digest derive_key(std::string_view context, std::span<const uint8_t> material);

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Hasher {
 public:
  Hasher();
  explicit Hasher(const Key& key);
  static Hasher for_derive_key(std::string_view context);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::span<const uint8_t> data);
  Digest finalize() const;
  // Extended output of any length.
  void finalize_into(std::span<uint8_t> out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kr::blake3
