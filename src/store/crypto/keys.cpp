/*
 * Turns the 32-byte master key into the vault's three subkeys and names content: a chunk id is a
 * hash keyed with one of those subkeys, a whole file's hash is unkeyed.
 */
#include "store/crypto/keys.h"

#include <sodium.h>

#include "common/hex.h"
#include "common/random.h"

namespace kr::store::crypto {

void wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

MasterKey MasterKey::random() {
  MasterKey k;
  random_bytes(k.bytes);
  return k;
}

VaultKeys::~VaultKeys() {
  crypto::wipe(chunk_id);
  crypto::wipe(chunk);
  crypto::wipe(meta);
}

VaultKeys VaultKeys::derive(const MasterKey& master) {
  VaultKeys k;
  // The differing context strings keep the subkeys independent, though all come from one master
  // key.
  k.chunk_id = blake3::derive_key(kChunkIdContext, master.bytes);
  k.chunk = blake3::derive_key(kChunkDataContext, master.bytes);
  k.meta = blake3::derive_key(kMetadataContext, master.bytes);
  return k;
}

ChunkId chunk_id(const VaultKeys& keys, std::span<const uint8_t> content) {
  return ChunkId{blake3::keyed_hash(keys.chunk_id, content)};
}

std::string content_hash(std::span<const uint8_t> content) { return to_hex(blake3::hash(content)); }

}  // namespace kr::store::crypto
