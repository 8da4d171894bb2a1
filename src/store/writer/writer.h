// The only way new data enters a vault. One writer per connected folder,
// used from the engine's runner thread:
//
//   auto w = Writer::create(vault, device_id, {});
//   (*w)->add_file(captured, FileContent::buffer(bytes));   // chunks, dedups, seals
//   (*w)->add_owned_file(captured, std::move(bytes));         // returns before sealing
//   (*w)->record_deletion("old.txt", vv, now);
//   (*w)->commit_if_due(2s);                                  // queues a Batch
//   for (UploadReport& r : (*w)->take_reports()) ...
//   auto last = (*w)->finish(30s);
//
// Content in memory is cut and its chunks named by keyed BLAKE3 on the
// caller's thread and a few helpers beside it (WorkCrew); the caller then
// decides in order which chunks are new; the new ones are compressed and
// sealed on a few worker threads (SealPool) into an open pack, queued on its
// own once it reaches 16 MiB, with the same chunks in the same packs whatever
// the number of workers. add_file returns once its chunks are sealed, so the
// caller may drop the content then; add_owned_file keeps the content and
// returns once its chunks are handed over, so that the next file is read
// while this one is sealed (it is cut and named while the files before it
// are still being sealed, and waits for room only then). A commit waits for
// every chunk handed over and queues the pending versions and heads (with the
// open pack, if any) as one batch. The upload thread stores batches in
// order; a full pack starts going to storage as soon as it is queued, beside
// the ones before it, and its index segment is written beside it to appear
// in its turn. Every batch takes the next number of one counter shared by
// the device's journal and index segments, continuing after the highest
// number already stored. The queue holds 4 batches: capture and commit wait
// for the upload thread when it is full, so at most six packs exist at once
// (five of them going to storage side by side: a disk reaches its speed with
// every pack synced only with several writes under way).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "store/chunk/chunker.h"
#include "store/writer/seal_pool.h"
#include "store/writer/upload.h"
#include "store/writer/work_crew.h"

namespace kr::store {

struct CapturedFile {
  std::string path;  // relative, "/" separators
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::array<uint8_t, 32> hash{};  // BLAKE3 of the whole content, from the caller
  VersionVector vv;
  int64_t at_ms = 0;
  std::optional<GitTag> git;
};

// A buffer held in memory, or a stream positioned at the content's start.
struct FileContent {
  std::variant<std::span<const uint8_t>, chunk::ReadFn> source;

  static FileContent buffer(std::span<const uint8_t> bytes) { return {bytes}; }
  static FileContent stream(std::istream& in) { return {chunk::istream_source(in)}; }
  static FileContent reader(chunk::ReadFn read) { return {std::move(read)}; }
};

struct WriterOptions {
  std::shared_ptr<UploadClock> clock;  // the steady clock when null
  CallLimits limits;
  // Threads that compress and seal chunks; 0: one per usable core, at most
  // kMaxSealWorkers. 1 seals on the caller's thread.
  size_t workers = 0;
};

class Writer {
 public:
  // When a condemned list was taken, on the clock that counts time asleep.
  using Instant = WriterShared::Instant;

  // Lists the device's journal and index to continue their numbering (above
  // any number an abandoned call of an earlier writer may still write), then
  // starts the upload thread. The seed ids count as known.
  static Result<std::unique_ptr<Writer>> create(std::shared_ptr<const Vault> vault, std::string device,
                                                const std::vector<ChunkId>& seed, WriterOptions options = {});
  // Stops the upload thread and waits for it; pending items are lost.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The sealed bytes this file added to the open pack (0 when every chunk was
  // known). A stream read error is Io; chunks already added stay.
  Result<uint64_t> add_file(const CapturedFile& file, FileContent content);
  // As add_file, with content the writer keeps until its chunks are sealed;
  // returns once they are named and handed over. A fault of a worker
  // (thrown, as add_file throws it) may surface at a later call.
  Result<void> add_owned_file(const CapturedFile& file, Bytes content);
  // A chunk that is sealed already (repacking): appended unchanged.
  Result<void> add_sealed_chunk(const ChunkId& id, std::span<const uint8_t> sealed);
  void record_deletion(std::string path, VersionVector vv, int64_t at_ms);
  // Replaces a pending head of the same repository.
  void record_repo_head(RepoHead head);

  // Queues everything pending as one batch; nothing when nothing is pending.
  Result<void> commit();
  // commit() once the oldest pending item is at least `delay` old.
  Result<void> commit_if_due(std::chrono::milliseconds delay);
  // Every report that has arrived, oldest first; never waits. Once every
  // batch queued is stored and nothing is pending, the memory the work held
  // (the spare pack buffers among it) goes back to the system.
  std::vector<UploadReport> take_reports();

  void set_refresh_limit(std::chrono::milliseconds limit);
  void update_condemned(const std::vector<std::string>& packs, Instant taken);
  bool needs_reseed();
  void reseed_known(const std::unordered_map<ChunkId, std::string, ChunkIdHash>& index,
                    const std::vector<std::string>& condemned, Instant taken);
  // The same from a table that names each pack once (no text per chunk).
  void reseed_from_index(const KnownChunks& index, const std::vector<std::string>& condemned, Instant taken);
  // Another device's index segment placed these chunks in that pack: they
  // count as stored there from now on.
  void note_pack_chunks(const std::string& pack, const std::vector<ChunkId>& ids);

  // Commits, lets the upload thread store what is queued for at most
  // `timeout`, then stops it. Returns the reports still waiting, or the
  // commit's error. Runs once.
  Result<std::vector<UploadReport>> finish(std::chrono::milliseconds timeout);

  uint64_t next_seq() const { return next_seq_; }

 private:
  Writer() = default;
  // Hands the chunk to the pool unless it is known.
  Result<void> add_chunk(std::span<const uint8_t> chunk, const ChunkId& id, std::shared_ptr<const void> keep);
  // Cuts content held in memory and names its chunks on the crew; their ids
  // are appended to `ids`.
  std::vector<chunk::Slice> cut_and_name(std::span<const uint8_t> bytes, std::vector<ChunkId>& ids);
  // Adds the slices of the content in order, named by the last ids.
  Result<void> add_slices(std::span<const uint8_t> bytes, const std::vector<chunk::Slice>& slices,
                          std::span<const ChunkId> ids, const std::shared_ptr<const void>& keep);
  void push_version(const CapturedFile& file, std::vector<ChunkId> ids);
  // Waits for every chunk handed over and queues the packs they filled.
  Result<void> settle();
  Result<void> chunk_content(const CapturedFile& file, FileContent content, std::vector<ChunkId>& ids);
  std::shared_ptr<const pack::SealedPack> seal_open_pack();
  std::shared_ptr<const pack::SealedPack> seal_pack(pack::OpenPack open);
  // Queues every pack the pool has filled, oldest first.
  Result<void> close_full_packs();
  Result<void> close_pack(pack::OpenPack open);
  Result<void> send(Batch batch);
  void mark_pending();
  void stop();

  std::shared_ptr<const Vault> vault_;
  std::string device_;
  std::unique_ptr<SealPool> pool_;
  std::unique_ptr<WorkCrew> crew_;
  std::vector<FileVersion> pending_versions_;
  std::vector<RepoHead> pending_heads_;
  std::optional<UploadClock::Instant> first_pending_;
  uint64_t next_seq_ = 1;
  uint64_t settled_seq_ = 0;  // the last batch stored or given up, as reported
  bool return_memory_ = false;  // a batch was queued since memory last went back
  Sender<Batch> queue_;
  Receiver<UploadReport> reports_;
  std::shared_ptr<LockedShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> upload_ended_;
  std::shared_ptr<UploadClock> clock_;
  std::optional<std::thread> upload_;
};

}  // namespace kr::store
