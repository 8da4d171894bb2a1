/*
 * Wraps the BLAKE3 C library: a hasher is initialised in one of three modes, fed by update and
 * read by finalize, and the one-shot functions run those steps in order.
 */
#include "common/blake3.h"

#include <blake3.h>

#include <string>

namespace kr::blake3 {

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Hasher::Hasher(const Key& key) : state_(std::make_unique<State>()) {
  blake3_hasher_init_keyed(&state_->h, key.data());
}
Hasher Hasher::for_derive_key(std::string_view context) {
  Hasher h;
  // The C function reads up to a terminating zero, which a string_view need not have.
  std::string c(context);
  blake3_hasher_init_derive_key(&h.state_->h, c.c_str());
  return h;
}
Hasher::~Hasher() = default;
// A moved-from hasher holds no state, so it may only be assigned to or destroyed.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const uint8_t> data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }

// Leaves the state as it was, so more data can follow.
Digest Hasher::finalize() const {
  Digest out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

void Hasher::finalize_into(std::span<uint8_t> out) const {
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
}

Digest hash(std::span<const uint8_t> data) {
  Hasher h;
  h.update(data);
  return h.finalize();
}

Digest keyed_hash(const Key& key, std::span<const uint8_t> data) {
  Hasher h(key);
  h.update(data);
  return h.finalize();
}

Digest derive_key(std::string_view context, std::span<const uint8_t> material) {
  Hasher h = Hasher::for_derive_key(context);
  h.update(material);
  return h.finalize();
}

}  // namespace kr::blake3
