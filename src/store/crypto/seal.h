// The one sealed-object format of the vault and the envelopes built on it.
//
//   offset 0   1 byte    format version 0x01; 0x02..0x1f is an object of
//                        a newer build (Error::Newer), never called damaged
//   offset 1   24 bytes  nonce, fresh for every seal
//   offset 25  n + 16    XChaCha20-Poly1305 ciphertext and tag
//
// The associated data is never stored: it binds an object to its place (its
// own object key, a chunk's id), so an object copied elsewhere does not open.
//
// Chunk envelope plaintext: flag 0 + raw bytes, or flag 1 + one zstd frame.
// Metadata envelope plaintext: always a zstd stream, no flag.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/uninit.h"
#include "store/backend/error.h"
#include "store/backend/storage.h"
#include "store/crypto/chunk_id.h"
#include "store/crypto/keys.h"

namespace kr::store::crypto {

inline constexpr uint8_t kSealVersion = 0x01;
// First bytes above ours up to this one are formats of newer builds; text
// and the other bytes above it are no object of ours at all (damage).
inline constexpr uint8_t kNewestSealForm = 0x1f;
inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSealOverhead = 1 + kNonceLen + kTagLen;  // 41
inline constexpr int kZstdLevel = 3;
// The most a decoder reserves up front from a frame's declared size.
inline constexpr size_t kMaxReserve = 32u << 20;
// The most an envelope may decompress to: a chunk is never longer than the
// chunker's largest cut, a record (a checkpoint at most) stays far below
// this. A small stream that inflates beyond it is refused, not allocated.
inline constexpr size_t kMaxChunkLen = 8u << 20;
inline constexpr size_t kMaxRecordLen = size_t{1} << 30;

Bytes seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, std::span<const uint8_t> plain);
Result<Bytes> open(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

Bytes seal_chunk(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> chunk);

// A chunk envelope built in two steps, so that chunks compress anywhere (on
// several threads at once) and are then sealed straight into their place in
// a pack, without a sealed copy in between.
//
//   ChunkBody body = compress_chunk(chunk, space);   // space: chunk_envelope_bound bytes
//   seal_chunk_body(keys, id, chunk, body, space, out);  // out: body.sealed_len() bytes
//
// The space is laid out as the envelope will be, so it may be out itself.
struct ChunkBody {
  bool compressed = false;
  size_t len = 0;  // the bytes after the flag byte
  size_t sealed_len() const { return kSealOverhead + 1 + len; }
};

// The most bytes a chunk's envelope can take while it is built.
size_t chunk_envelope_bound(size_t chunk_len);
// A zstd body when it saves more than about 3 %, else the raw bytes (which
// are not copied into space).
ChunkBody compress_chunk(std::span<const uint8_t> chunk, std::span<uint8_t> space);
void seal_chunk_body(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> chunk, const ChunkBody& body,
                     std::span<uint8_t> space, std::span<uint8_t> out);
// The chunk's bytes, verified against its id.
Result<Bytes> open_chunk(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> sealed);

// A chunk's plain bytes in a buffer that was not cleared before it was
// filled; the content starts `at` bytes in.
struct PlainChunk {
  UninitBytes buffer;
  size_t at = 0;
  std::span<const uint8_t> bytes() const { return std::span<const uint8_t>(buffer).subspan(at); }
};
// open_chunk without a cleared buffer on the way: a compressed body is
// decrypted into scratch (kept for the next call) and decompressed straight
// into the result, a raw one decrypted into the result. The same checks and
// errors as open_chunk.
Result<PlainChunk> open_chunk_plain(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> sealed,
                                    UninitBytes& scratch);

Bytes seal_meta(const VaultKeys& keys, std::string_view aad, std::span<const uint8_t> record);
Result<Bytes> open_meta(const VaultKeys& keys, std::string_view aad, std::span<const uint8_t> sealed);

// One zstd frame at level 3; fatal only if the compressor cannot work.
Bytes compress(std::span<const uint8_t> data);
// Every frame of a zstd stream, at most limit bytes of them; the error is
// the decoder's message.
std::expected<Bytes, std::string> decompress(std::span<const uint8_t> stream, size_t limit = kMaxRecordLen);

}  // namespace kr::store::crypto
