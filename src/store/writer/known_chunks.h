// What a writer is given to know as stored at a reseed: chunk ids with the
// pack that holds each, every pack's name once, so that a table of a million
// chunks goes over without a text per chunk.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/crypto/chunk_id.h"

namespace kr::store {

struct KnownChunks {
  std::vector<std::string> packs;
  std::vector<std::pair<ChunkId, uint32_t>> chunks;  // the id and its pack's position in packs
};

}  // namespace kr::store
