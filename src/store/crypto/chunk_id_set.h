// A set of chunk ids held as one sorted array: 32 bytes an id, where a
// node-based set spends about three times that on every id it holds.
//
//   ChunkIdSet live;
//   live.add(v.chunks.begin(), v.chunks.end());   // repeats allowed
//   live.seal();                                  // before any lookup
//   if (live.contains(id)) ...
#pragma once

#include <algorithm>
#include <vector>

#include "store/crypto/chunk_id.h"

namespace kr::store {

class ChunkIdSet {
 public:
  void add(const ChunkId& id) {
    ids_.push_back(id);
    sealed_ = false;
  }
  template <class It>
  void add(It begin, It end) {
    ids_.insert(ids_.end(), begin, end);
    sealed_ = false;
  }
  // Sorts the ids and drops repeats; lookups and walks need it.
  void seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
    sealed_ = true;
  }
  bool sealed() const { return sealed_; }
  bool contains(const ChunkId& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // In ascending order once sealed.
  std::vector<ChunkId>::const_iterator begin() const { return ids_.begin(); }
  std::vector<ChunkId>::const_iterator end() const { return ids_.end(); }

 private:
  std::vector<ChunkId> ids_;
  bool sealed_ = true;
};

}  // namespace kr::store
