/*
 * Builds a pack object in memory and converts its records to and from JSON. Each sealed chunk goes
 * through append(); finish() then seals the list of entries and adds the trailer. The pack's key
 * goes into that seal, so the name has to be chosen before finish() and the object stored under
 * the same key.
 */
#include "store/pack/pack.h"

#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "store/crypto/seal.h"

namespace kr::store::pack {

void OpenPack::append(const ChunkId& id, std::span<const uint8_t> sealed) {
  // Entry::len has 32 bits; a larger size would be cut off by the cast below.
  if (sealed.size() > UINT32_MAX) fatal("a sealed chunk fits a pack entry");
  // The offset is the buffer's size before the insert, so the entry is recorded first: chunks of
  // 100 and 200 bytes get offsets 0 and 100.
  entries.push_back(Entry{id, bytes.size(), static_cast<uint32_t>(sealed.size())});
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
}

PackObject finish(OpenPack pack, const crypto::VaultKeys& keys, std::string_view pack_key) {
  std::string toc = toc_json(pack.entries);
  Bytes sealed = crypto::seal_meta(keys, toc_aad(pack_key), as_bytes(toc));
  if (sealed.size() > UINT32_MAX) fatal("a table of contents fits its trailer");
  auto s = static_cast<uint32_t>(sealed.size());
  pack.bytes.reserve(pack.bytes.size() + sealed.size() + kTrailerLen);
  pack.bytes.insert(pack.bytes.end(), sealed.begin(), sealed.end());
  // Low byte first: a length of 0x0102 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) pack.bytes.push_back(static_cast<uint8_t>(s >> (8 * i)));
  return PackObject{std::move(pack.bytes), std::move(pack.entries)};
}

std::string new_name() { return to_hex(random_array<16>()); }

std::string key(std::string_view name) {
  std::string out = "packs/";
  out += name.substr(0, 2);
  out += '/';
  out += name;
  return out;
}

std::string toc_json(const std::vector<Entry>& entries) { return json::to_json(entries); }

// Sealing and opening must use the same text, so a table moved to another pack's key fails to
// authenticate.
std::string toc_aad(std::string_view pack_key) { return std::string(pack_key) + "#toc"; }

}  // namespace kr::store::pack

using kr::store::pack::Entry;
using kr::store::pack::IndexSegment;

// The numbers given to req() are positions in names, which is also the member order of the array
// form [id, offset, len]; change them together.
kr::json::Read<Entry> kr::json::Codec<Entry>::read(const Value& v) {
  static constexpr std::string_view names[] = {"id", "offset", "len"};
  auto f = KR_TRY(Fields::bind(v, "Entry", names));
  Entry e;
  e.id = KR_TRY(f.req<kr::store::ChunkId>(0));
  e.offset = KR_TRY(f.req<uint64_t>(1));
  e.len = KR_TRY(f.req<uint32_t>(2));
  return e;
}

void kr::json::Codec<Entry>::write(Writer& w, const Entry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("offset", e.offset);
  w.field("len", e.len);
  w.end_object();
}

kr::json::Read<IndexSegment> kr::json::Codec<IndexSegment>::read(const Value& v) {
  static constexpr std::string_view names[] = {"pack", "pack_len", "entries", "at_ms"};
  auto f = KR_TRY(Fields::bind(v, "IndexSegment", names));
  IndexSegment s;
  s.pack = KR_TRY(f.req<std::string>(0));
  s.pack_len = KR_TRY(f.req<uint64_t>(1));
  s.entries = KR_TRY(f.req<std::vector<Entry>>(2));
  s.at_ms = KR_TRY(f.req<int64_t>(3));
  // Members not listed in names are kept here, so that write() can put them back after the known
  // ones.
  s.extra = f.extra();
  return s;
}

void kr::json::Codec<IndexSegment>::write(Writer& w, const IndexSegment& s) {
  w.begin_object();
  w.field("pack", s.pack);
  w.field("pack_len", s.pack_len);
  w.field("entries", s.entries);
  w.field("at_ms", s.at_ms);
  w.extra(s.extra);
  w.end_object();
}
