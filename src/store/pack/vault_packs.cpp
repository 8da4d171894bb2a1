// The pack-related operations of a Vault.
#include "common/error.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"

namespace kr::store {

// The record is bound to its key: a segment copied to another key fails to authenticate when read
// there.
Result<pack::IndexSegment> Vault::get_index_segment(std::string_view key) const {
  return get_named_record<pack::IndexSegment>(key);
}

Result<void> Vault::put_index_segment(std::string_view key, const pack::IndexSegment& segment) const {
  return put_record(key, segment);
}

Result<std::unique_ptr<StagedPut>> Vault::stage_index_segment(std::string_view key,
                                                              const pack::IndexSegment& segment) const {
  return stage_record(key, segment);
}

// Fetches the whole pack and returns the sealed bytes of the entries in the order asked for, all
// or none. Callers must tell an error, where the object was not fetched, from an empty list, where
// an entry failed its check or none was asked for.
Result<std::vector<std::pair<ChunkId, Bytes>>> Vault::read_sealed_chunks(
    std::string_view pack_name, const std::vector<pack::Entry>& entries) const {
  Bytes object = KR_TRY(storage->get(pack::key(pack_name)));
  std::vector<std::pair<ChunkId, Bytes>> out;
  out.reserve(entries.size());
  for (const pack::Entry& e : entries) {
    // Any entry that does not verify means the pack is not to be repacked.
    if (e.offset > object.size() || e.len > object.size() - e.offset) return std::vector<std::pair<ChunkId, Bytes>>{};
    // The check above subtracts instead of adding, so a huge offset cannot wrap: with 1000 bytes
    // and offset 900, a len of 101 exceeds the 100 left.
    std::span<const uint8_t> sealed(object.data() + e.offset, e.len);
    // Opening serves only as the check; the plain bytes are dropped.
    if (!crypto::open_chunk(keys, e.id, sealed)) return std::vector<std::pair<ChunkId, Bytes>>{};
    // Copied, because the span points into object, which ends with this call.
    out.emplace_back(e.id, Bytes(sealed.begin(), sealed.end()));
  }
  return out;
}

}  // namespace kr::store
