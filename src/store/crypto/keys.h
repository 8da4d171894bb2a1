// The vault's master key and the three subkeys derived from it. None of them
// is stored: the master key travels only sealed ("keys/master.json") or in
// the device's protected secrets, the subkeys are derived at every open.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/blake3.h"
#include "store/crypto/chunk_id.h"

namespace kr::store::crypto {

// Overwrites the bytes in a way the compiler may not drop.
void wipe(std::span<uint8_t> bytes);

struct MasterKey {
  std::array<uint8_t, 32> bytes{};

  MasterKey() = default;
  explicit MasterKey(const std::array<uint8_t, 32>& b) : bytes(b) {}
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey() { crypto::wipe(bytes); }

  // 32 bytes from the operating system's random generator.
  static MasterKey random();
  void wipe() { crypto::wipe(bytes); }
  bool operator==(const MasterKey&) const = default;
};

struct VaultKeys {
  blake3::Key chunk_id{};  // names chunks (keyed hash)
  blake3::Key chunk{};     // seals chunk envelopes
  blake3::Key meta{};      // seals metadata envelopes

  VaultKeys() = default;
  VaultKeys(const VaultKeys&) = default;
  VaultKeys& operator=(const VaultKeys&) = default;
  ~VaultKeys();

  static VaultKeys derive(const MasterKey& master);
};

// The key-derivation contexts: constants of the format, never to change.
inline constexpr char kChunkIdContext[] = "kestrune 2026 chunk-id v1";
inline constexpr char kChunkDataContext[] = "kestrune 2026 chunk-data v1";
inline constexpr char kMetadataContext[] = "kestrune 2026 metadata v1";
static_assert(sizeof(kChunkIdContext) - 1 == 25);
static_assert(sizeof(kChunkDataContext) - 1 == 27);
static_assert(sizeof(kMetadataContext) - 1 == 25);

// The id of a chunk's plain content within this vault.
ChunkId chunk_id(const VaultKeys& keys, std::span<const uint8_t> content);

// The content hash of a whole file: plain BLAKE3, 64 lower-case hex digits.
std::string content_hash(std::span<const uint8_t> content);

}  // namespace kr::store::crypto
