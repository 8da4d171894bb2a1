// Packs: many sealed chunks in one immutable object, and the records that
// announce where each chunk lies.
//
//   offset 0      T bytes  the sealed chunks back to back, in entry order
//   offset T      S bytes  the sealed table of contents: a metadata envelope
//                          of the entries' JSON array, associated data
//                          "{pack key}#toc"
//   offset T + S  4 bytes  S, unsigned 32-bit little-endian
//
// The pack is not sealed again as a whole. Readers locate chunks through
// index segments, never through the table of contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/pages.h"
#include "store/backend/storage.h"
#include "store/chunk/chunker.h"
#include "store/crypto/chunk_id.h"
#include "store/crypto/keys.h"
#include "store/crypto/seal.h"

namespace kr::store::pack {

// A pack is closed once it holds this many bytes of sealed chunks.
inline constexpr size_t kPackTarget = 16u << 20;
// Room for a full pack plus the sealed last chunk that took it past the
// target: no pack a writer makes is larger.
inline constexpr size_t kPackReserve = kPackTarget + crypto::kSealOverhead + 1 + chunk::max_size + (chunk::max_size >> 7) + 65536;

// One sealed chunk inside a pack.
struct Entry {
  ChunkId id;
  uint64_t offset = 0;  // from the first byte of the pack object
  uint32_t len = 0;     // of the sealed chunk, not of the plain one
  bool operator==(const Entry&) const = default;
};

// The announcement of one uploaded pack, stored at "index/{device}/{seq:020}".
struct IndexSegment {
  std::string pack;       // the pack's name, not its key
  uint64_t pack_len = 0;  // the whole pack object, trailer included
  std::vector<Entry> entries;
  int64_t at_ms = 0;
  // A newer build's members: nothing is collected while any segment has one.
  json::Extra extra = {};
  bool operator==(const IndexSegment&) const = default;
};

// A pack's bytes: sealed chunks are written into place, so growing the
// buffer does not clear it first. Mapped apart from the heap, so that a pack
// goes to disk straight from its buffer and a freed one is handed back whole.
using PackBytes = platform::PageBytes;

// The pack being filled: entries tile the buffer from offset 0.
struct OpenPack {
  PackBytes bytes;
  std::vector<Entry> entries;

  // Appends a sealed chunk at the end of the buffer.
  void append(const ChunkId& id, std::span<const uint8_t> sealed);
  bool empty() const { return entries.empty(); }
};

// A finished pack object and its entries.
struct PackObject {
  PackBytes bytes;
  std::vector<Entry> entries;
};

// A finished pack as the writer hands it to the upload thread.
struct SealedPack {
  std::string key;
  PackBytes bytes;
  std::string name;
  std::vector<Entry> entries;
  uint64_t length = 0;
};

inline constexpr size_t kTrailerLen = 4;

// Appends the sealed table of contents and the trailer; the pack must have
// at least one entry.
PackObject finish(OpenPack pack, const crypto::VaultKeys& keys, std::string_view pack_key);

// A fresh random name: 32 lower-case hexadecimal characters.
std::string new_name();
// "packs/{first two characters}/{name}".
std::string key(std::string_view name);
// The table of contents: a compact JSON array of the entries.
std::string toc_json(const std::vector<Entry>& entries);
// The associated data of a pack's table of contents.
std::string toc_aad(std::string_view pack_key);

}  // namespace kr::store::pack

template <>
struct kr::json::Codec<kr::store::pack::Entry> {
  static Read<kr::store::pack::Entry> read(const Value& v);
  static void write(Writer& w, const kr::store::pack::Entry& e);
};

template <>
struct kr::json::Codec<kr::store::pack::IndexSegment> {
  static Read<kr::store::pack::IndexSegment> read(const Value& v);
  static void write(Writer& w, const kr::store::pack::IndexSegment& s);
};
