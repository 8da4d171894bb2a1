// Where a writer's new chunks are compressed and sealed: on a few worker
// threads, or on the caller's thread when there is one worker. Chunks are
// handed over in the order the writer meets them and take their places in
// the open pack in that order, whichever finishes compressing first, so the
// packs and their entries are the same with any number of workers (only the
// nonces differ). Each envelope is sealed straight into its place in the
// pack's buffer.
//
//   auto file = pool.hold(std::move(bytes)); // waits while too many files are held
//   pool.submit(id, chunk_of_file, file);   // waits while too much is in flight
//   for (pack::OpenPack& p : pool.take_full()) ...   // reached 16 MiB, sealed through
//   uint64_t sealed = pool.wait_idle();     // before the chunks' memory goes away
//   pool.open().append(id, envelope);       // the open pack, while idle
//
// A pack closes once it holds 16 MiB; the next chunk starts a new one. At
// most 32 MiB of chunks (and never more than two per worker) wait or are
// being worked on at once, and the files held for them come to at most
// 16 MiB (or one file, however large).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/spare_buffers.h"
#include "platform/pages.h"
#include "store/chunk/chunker.h"
#include "store/crypto/keys.h"
#include "store/crypto/seal.h"
#include "store/pack/pack.h"

namespace kr::store {

// A pack's buffer has room for the whole pack while it is built, so that it
// never moves while workers seal into it.
using pack::kPackReserve;
using pack::kPackTarget;
// Pack buffers that come back once their pack is stored, for the writer's
// next packs. Four are kept: keeping as many as there can be packs at once
// (six) measured no faster.
using SparePacks = SpareBuffers<pack::PackBytes>;
inline constexpr size_t kSparePacksKept = 4;
// How long an idle worker keeps its scratch buffer.
inline constexpr std::chrono::seconds kScratchKeptIdle{2};
// The most workers a writer starts, whatever the machine has.
inline constexpr size_t kMaxSealWorkers = 8;
// The most threads, the caller's among them, that cut and name a file's chunks.
inline constexpr size_t kMaxCrew = 4;

class SealPool {
 public:
  // workers <= 1 seals on the caller's thread; a worker that cannot be
  // started is done without.
  SealPool(const crypto::VaultKeys& keys, size_t workers);
  ~SealPool();
  SealPool(const SealPool&) = delete;
  SealPool& operator=(const SealPool&) = delete;

  // Hands a chunk over. `plain` stays valid until wait_idle returns, or is
  // kept alive by `keep` (released once the chunk is sealed).
  void submit(const ChunkId& id, std::span<const uint8_t> plain, std::shared_ptr<const void> keep = {});
  // Takes a file's content over for its chunks to point into; waits while
  // the files held already are too large. The room comes back when the
  // last reference goes.
  std::shared_ptr<const Bytes> hold(Bytes content);
  // Throws a worker's fault, if there was one.
  void check();
  // The packs that reached the target size and are sealed through, oldest
  // first.
  std::vector<pack::OpenPack> take_full();
  // Waits until every chunk handed over is sealed in its pack; returns the
  // sealed bytes placed since the last call. A fault of a worker is thrown
  // here.
  uint64_t wait_idle();
  // Waits as wait_idle does, and neither throws nor counts.
  void drain();
  // The pack being filled: only between wait_idle and the next submit.
  pack::OpenPack& open() { return open_->pack; }
  // Replaces the open pack with an empty one and returns it.
  pack::OpenPack take_open();

  size_t workers() const { return threads_.size(); }
  // Where the buffers of packs that are done with go back to.
  const std::shared_ptr<SparePacks>& spares() const { return spares_; }

 private:
  struct Building {
    pack::OpenPack pack;
    size_t unsealed = 0;  // placed chunks whose envelope is not written yet
  };
  struct Job {
    ChunkId id;
    std::span<const uint8_t> plain;
    std::shared_ptr<const void> keep;
    uint64_t ticket = 0;
  };
  struct Place {
    Building* building;
    // Where the envelope goes, taken under the lock: the vector itself is
    // resized by other workers meanwhile, its buffer never moves.
    uint8_t* out;
  };

  std::unique_ptr<Building> fresh();
  void run();
  void work(Job& job, platform::SmallPageBytes& scratch);
  // In ticket order, under the lock: the chunk's place in the open pack.
  Place place(const ChunkId& id, size_t sealed_len);
  // The entry of a chunk whose bytes are in the open pack; closes the pack
  // once it is full.
  void record(const ChunkId& id, size_t offset, size_t sealed_len);

  const crypto::VaultKeys& keys_;
  std::shared_ptr<SparePacks> spares_ = std::make_shared<SparePacks>(kPackReserve, kSparePacksKept);
  std::mutex mu_;
  std::condition_variable wake_;  // a job arrived, or quitting
  std::condition_variable turn_;  // a chunk was placed
  std::condition_variable done_;  // a job ended
  std::condition_variable released_;  // a held file was let go
  size_t held_bytes_ = 0;
  std::deque<Job> queue_;
  uint64_t next_ticket_ = 0;
  uint64_t placing_ = 0;  // the ticket whose turn it is to be placed
  size_t in_flight_ = 0;
  size_t in_flight_bytes_ = 0;
  uint64_t sealed_ = 0;
  std::unique_ptr<Building> open_;
  std::unique_ptr<Building> spare_;  // the next open pack, made by the caller
  std::deque<std::unique_ptr<Building>> full_;
  std::exception_ptr fault_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The number of workers a writer uses when it is not told: one per core it
// may use, at most kMaxSealWorkers.
size_t default_seal_workers();

}  // namespace kr::store
