#include "store/restore/reader.h"

#include <algorithm>
#include <limits>

#include "store/crypto/seal.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"

namespace kr::store::restore {

const Bytes* PackCache::find(std::string_view pack) const {
  for (const auto& [name, object] : packs_)
    if (name == pack) return &object;
  return nullptr;
}

void PackCache::insert(std::string pack, Bytes object) {
  std::erase_if(packs_, [&](const auto& p) { return p.first == pack; });
  if (packs_.size() >= kPackCacheSize) packs_.pop_front();
  packs_.emplace_back(std::move(pack), std::move(object));
}

Reader::Reader(const Vault& vault, const ChunkLocator& locator, const std::vector<const FileVersion*>& versions)
    : Reader(with_plan(vault, locator, versions, PackCache{})) {}

Reader Reader::with_plan(const Vault& vault, const ChunkLocator& locator,
                         const std::vector<const FileVersion*>& versions, PackCache cache) {
  Reader r(vault, locator, std::move(cache));
  for (const FileVersion* v : versions)
    for (const ChunkId& id : v->chunks)
      if (auto place = locator.locate(id)) {
        auto it = r.wanted_.find(place->pack);
        if (it == r.wanted_.end()) it = r.wanted_.emplace(std::string(place->pack), 0).first;
        it->second += place->len;
      }
  return r;
}

namespace {

Error short_pack(const std::string& key) { return Error::corrupt(key + " is shorter than its index says"); }

bool holds(const Bytes& object, uint64_t offset, uint64_t end) { return end >= offset && end <= object.size(); }

}  // namespace

Result<Bytes> read_chunk(Reader& reader, const ChunkId& id) {
  std::optional<ChunkPlace> place = reader.locator_->locate(id);
  if (!place) return std::unexpected(Error::corrupt("chunk " + id.hex() + " is not in any index"));
  const std::string key = pack::key(place->pack);
  std::optional<PackInfo> info = reader.locator_->pack_info(place->pack);
  const uint64_t end = place->offset + place->len;
  const crypto::VaultKeys& keys = reader.vault_->keys;

  if (const Bytes* cached = reader.cache_.find(place->pack)) {
    if (!holds(*cached, place->offset, end)) return std::unexpected(short_pack(key));
    return crypto::open_chunk(keys, id, std::span(*cached).subspan(place->offset, place->len));
  }

  uint64_t wanted = 0;
  if (auto it = reader.wanted_.find(place->pack); it != reader.wanted_.end()) wanted = it->second;
  if (info && info->len / 2 + info->len % 2 <= wanted) {
    Bytes object = KR_TRY(reader.vault_->storage->get(key));
    reader.fetched_ += object.size();
    if (!holds(object, place->offset, end)) return std::unexpected(short_pack(key));
    Result<Bytes> plain = crypto::open_chunk(keys, id, std::span(object).subspan(place->offset, place->len));
    reader.cache_.insert(std::string(place->pack), std::move(object));
    return plain;
  }

  reader.fetched_ += place->len;
  auto sealed = reader.vault_->storage->get_range(key, place->offset, place->len);
  if (!sealed) {
    if (sealed.error().is_short_read()) return std::unexpected(short_pack(key));
    return std::unexpected(std::move(sealed.error()));
  }
  if (sealed->size() != place->len) return std::unexpected(short_pack(key));
  return crypto::open_chunk(keys, id, *sealed);
}

FetchKey fetch_key(const ChunkLocator& locator, const FileVersion& version, size_t position) {
  FetchKey key{std::nullopt, position};
  if (version.chunks.empty()) return key;
  std::optional<ChunkPlace> place = locator.locate(version.chunks.front());
  if (!place) return key;
  std::optional<PackInfo> info = locator.pack_info(place->pack);
  key.at = std::pair{info ? info->order : std::numeric_limits<uint64_t>::max(), place->offset};
  return key;
}

void sort_for_fetch(std::vector<const FileVersion*>& versions, const ChunkLocator& locator) {
  if (versions.size() < 2) return;
  std::vector<FetchKey> keys;
  keys.reserve(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) keys.push_back(fetch_key(locator, *versions[i], i));
  std::sort(keys.begin(), keys.end());
  std::vector<const FileVersion*> sorted;
  sorted.reserve(versions.size());
  for (const FetchKey& k : keys) sorted.push_back(versions[k.position]);
  versions = std::move(sorted);
}

}  // namespace kr::store::restore
