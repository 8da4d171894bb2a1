// ChunkId: the keyed BLAKE3 hash of a chunk's plain content under the vault's
// chunk-id key, written as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/json.h"

namespace kr::store {

struct ChunkId {
  std::array<uint8_t, 32> bytes{};

  std::string hex() const { return to_hex(bytes); }
  // Exactly 64 hexadecimal digits, upper or lower case.
  static std::optional<ChunkId> parse(std::string_view text) {
    ChunkId id;
    if (!from_hex_into(text, id.bytes)) return std::nullopt;
    return id;
  }
  auto operator<=>(const ChunkId&) const = default;
};

struct ChunkIdHash {
  size_t operator()(const ChunkId& id) const {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

}  // namespace kr::store

template <>
struct kr::json::Codec<kr::store::ChunkId> {
  static Read<kr::store::ChunkId> read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a chunk id"));
    auto id = kr::store::ChunkId::parse(v.text);
    if (!id) return std::unexpected("invalid chunk id \"" + v.text + "\": expected 64 hexadecimal digits");
    return *id;
  }
  static void write(Writer& w, const kr::store::ChunkId& id) { w.string(id.hex()); }
};
