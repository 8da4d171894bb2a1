// Keys from passphrases and codes: Argon2id, the passphrase-wrapped master
// key ("keys/master.json") and the code seal of the setup text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "store/backend/error.h"
#include "store/backend/storage.h"
#include "store/crypto/keys.h"

namespace kr::store::crypto {

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfCost {
  uint32_t m_kib = 65536;
  uint32_t t = 3;
  uint32_t p = 1;
  bool operator==(const KdfCost&) const = default;
};
// What every new wrapped key and code seal uses (64 MiB, 3 passes, 1 lane).
inline constexpr KdfCost kDefaultCost{};

// Costs read from storage are refused beyond these, so that a tampered
// "keys/master.json" cannot make an unlock exhaust the computer.
inline constexpr uint32_t kMaxMemoryKib = 4u << 20;  // 4 GiB
inline constexpr uint32_t kMaxPasses = 64;
inline constexpr uint32_t kMaxLanes = 64;
inline constexpr uint64_t kMaxWorkKib = uint64_t{16} << 20;  // memory x passes

// A 32-byte key; Corrupt with Argon2's own message when it refuses the
// parameters, Corrupt when the costs are beyond the limits above.
Result<std::array<uint8_t, 32>> derive_passphrase_key(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                                                      uint32_t m_kib, uint32_t t, uint32_t p);

struct WrappedKey {
  std::string kdf;
  uint32_t m_kib = 0;
  uint32_t t = 0;
  uint32_t p = 0;
  std::string salt;    // 16 bytes, hex
  std::string sealed;  // the sealed 32-byte master key (73 bytes), hex

  // Pretty JSON, two-space indent, no newline after the closing brace.
  std::string to_json() const;
};

// Fresh salt and nonce every call. The costs are fixed in use; tests pass
// cheaper ones.
WrappedKey wrap_master_key(const MasterKey& master, std::string_view passphrase, std::string_view repo_id,
                           const KdfCost& cost = kDefaultCost);
// WrongPassphrase when the passphrase (or anything else) fails to open the
// sealed key; Newer when it is sealed in a newer form; Corrupt for an unknown kdf, bad hex, refused costs, a wrong length.
Result<MasterKey> unwrap_master_key(const WrappedKey& wrapped, std::string_view passphrase, std::string_view repo_id);

// 16 salt bytes followed by a sealed object.
Bytes seal_with_code(std::span<const uint8_t> code, std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                     const KdfCost& cost = kDefaultCost);
Result<Bytes> open_with_code(std::span<const uint8_t> code, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed, const KdfCost& cost = kDefaultCost);

// The hexadecimal decoder's message for text that is not hexadecimal.
std::string hex_error(std::string_view text);

}  // namespace kr::store::crypto

template <>
struct kr::json::Codec<kr::store::crypto::WrappedKey> {
  static Read<kr::store::crypto::WrappedKey> read(const Value& v);
  static void write(Writer& w, const kr::store::crypto::WrappedKey& k);
};
