/*
 * Turns captured files, deletions and repository heads into numbered batches and hands them to one
 * upload thread. Content is cut into chunks, chunks not yet known go to the sealing pool, and each
 * pack it fills leaves at once as a batch without a journal; commit then sends the pending records
 * with whatever is left in the open pack. The caller's thread alone owns the pending lists and the
 * counter, while the table of known chunks is shared with the upload thread and touched only under
 * its mutex. Results return through a report channel that take_reports drains, and finish ends the
 * thread.
 */
#include "store/writer/writer.h"

#include <algorithm>
#include <system_error>

#include "common/error.h"
#include "common/hex.h"
#include "platform/host.h"
#include "platform/thread_name.h"

namespace kr::store {

Result<std::unique_ptr<Writer>> Writer::create(std::shared_ptr<const Vault> vault, std::string device,
                                               const std::vector<ChunkId>& seed, WriterOptions options) {
  // Both listings happen before any thread exists, so a storage error here simply returns with
  // nothing to stop.
  auto journal = KR_TRY(vault->storage->list(model::journal_prefix(device)));
  auto index = KR_TRY(vault->storage->list(model::index_prefix(device)));
  std::optional<uint64_t> highest;
  // Keys without a number are skipped and the highest number of both lists wins. With journal
  // segment 7, index segment 9 and a file named notes, highest is 9 and the writer starts at 10;
  // with no numbers at all it starts at 1.
  for (const auto* keys : {&journal, &index})
    for (const std::string& k : *keys)
      if (auto seq = model::parse_seq(k); seq && (!highest || *seq > *highest)) highest = seq;
  // A number an abandoned call of an earlier writer may still write is
  // never handed out again, stored or not.
  if (auto held = highest_held_seq(vault->repo_id, device); held && (!highest || *held > *highest)) highest = held;

  // Continuing after the last number would wrap and overwrite stored objects.
  if (highest == UINT64_MAX)
    return std::unexpected(Error::corrupt(model::journal_prefix(device) + ": no sequence number is left"));

  std::unique_ptr<Writer> w(new Writer());
  w->vault_ = std::move(vault);
  w->device_ = std::move(device);
  w->next_seq_ = highest ? *highest + 1 : 1;
  // Starting one below the next number means that nothing is outstanding yet, which is the state
  // take_reports tests for.
  w->settled_seq_ = w->next_seq_ - 1;
  w->shared_ = std::make_shared<LockedShared>();
  for (const ChunkId& id : seed) w->shared_->state.known.emplace(id, nullptr);
  // At most 4 batches wait for the upload thread; add_file waits for room.
  auto [batches, batches_rx] = make_channel<Batch>(4);
  auto [reports_tx, reports] = make_channel<UploadReport>();
  w->queue_ = std::move(batches);
  w->reports_ = std::move(reports);
  // Both flags are shared pointers because the upload thread holds them as well as the writer.
  w->stop_ = std::make_shared<std::atomic<bool>>(false);
  w->upload_ended_ = std::make_shared<std::atomic<bool>>(false);
  w->clock_ = options.clock ? std::move(options.clock) : std::make_shared<SteadyUploadClock>();
  w->pool_ = std::make_unique<SealPool>(w->vault_->keys, options.workers ? options.workers : default_seal_workers());
  // Cutting and naming keep a few cores busy at most; with one worker the
  // caller's thread does all of it.
  size_t sealers = w->pool_->workers();
  w->crew_ = std::make_unique<WorkCrew>(sealers > 1 ? std::min(sealers, kMaxCrew) - 1 : 0);

  UploadContext cx{w->vault_,           w->device_, w->shared_,     w->stop_, std::move(batches_rx),
                   std::move(reports_tx), w->clock_,  options.limits};
  try {
    // If the thread cannot start, upload_ stays empty, so the destructor of w finds nothing to
    // join and the error goes back to the caller.
    w->upload_.emplace([cx = std::move(cx), ended = w->upload_ended_]() mutable {
      platform::set_thread_name("upload");
      try {
        uploader_loop(cx);
      } catch (...) {
        // A fault of the thread ends it; finish and drop swallow it.
      }
      // Reached after a normal end and after a fault alike. Closing the queue makes a later send
      // fail rather than wait for a reader that is gone. The flag is set last, so once finish sees
      // it both channels are closed.
      cx.queue.close();
      cx.reports.close();
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_io(e.code()));
  }
  return w;
}

Writer::~Writer() {
  // The upload thread is joined before the pool goes, and both come before the memory is returned,
  // so that the buffers they held are already free by then.
  stop();
  pool_.reset();
  // A large ingest leaves the allocator holding the peak of its buffers.
  platform::return_free_memory();
}

// The flag is set before the join, since the join waits until the upload loop ends. After finish,
// or when create failed early, upload_ is empty and the join is skipped.
void Writer::stop() {
  if (stop_) stop_->store(true);
  queue_.close();
  if (upload_) {
    if (upload_->joinable()) upload_->join();
    upload_.reset();
  }
}

void Writer::mark_pending() {
  // Later items leave the time alone, so the delay in commit_if_due runs from the oldest one and a
  // steady stream of changes cannot postpone a commit forever.
  if (!first_pending_) first_pending_ = clock_->now();
}

Result<uint64_t> Writer::add_file(const CapturedFile& file, FileContent content) {
  // Only this file's bytes are counted.
  pool_->wait_idle();
  std::vector<ChunkId> ids;
  Result<void> chunked = [&] {
    // Workers may still read the caller's content: it must outlive them.
    struct Drain {
      SealPool& pool;
      ~Drain() { pool.drain(); }
    } drain{*pool_};
    return chunk_content(file, std::move(content), ids);
  }();
  // The earlier wait_idle discarded the count of previous files, so this one returns what this
  // file alone added.
  uint64_t added = pool_->wait_idle();
  // Packs filled before a failure travel as they would have.
  Result<void> closed = close_full_packs();
  KR_CHECK(chunked);
  KR_CHECK(closed);
  push_version(file, std::move(ids));
  return added;
}

Result<void> Writer::add_owned_file(const CapturedFile& file, Bytes content) {
  pool_->check();
  // The content is in memory already: it is cut and named while the chunks
  // of the files before it are still being sealed, and waits for room only
  // before its own chunks are handed over. A pack those filled goes to
  // storage as soon as it is sealed through, before and after the cutting.
  KR_CHECK(close_full_packs());
  std::vector<ChunkId> ids;
  std::vector<chunk::Slice> slices = cut_and_name(content, ids);
  KR_CHECK(close_full_packs());
  // Slices are offsets and lengths, not pointers, so they stay valid when the content moves into
  // the shared buffer. Each submitted chunk carries a reference to that buffer, which keeps it
  // alive after this call returns.
  std::shared_ptr<const Bytes> held = pool_->hold(std::move(content));
  KR_CHECK(add_slices(*held, slices, ids, held));
  push_version(file, std::move(ids));
  return {};
}

// Called only after all chunks of the file were handed over without an error, so a file that
// failed halfway leaves chunks behind but no version naming them.
void Writer::push_version(const CapturedFile& file, std::vector<ChunkId> ids) {
  FileVersion v;
  v.path = file.path;
  v.size = file.size;
  v.modified_ns = file.modified_ns;
  v.hash = to_hex(file.hash);
  v.chunks = std::move(ids);
  v.deleted = false;
  v.at_ms = file.at_ms;
  v.vv = file.vv;
  v.author = device_;
  v.git = file.git;
  pending_versions_.push_back(std::move(v));
  mark_pending();
}

Result<void> Writer::settle() {
  // The wait comes first because chunks still being sealed may fill further packs, which
  // close_full_packs would otherwise miss.
  pool_->wait_idle();
  return close_full_packs();
}

Result<void> Writer::chunk_content(const CapturedFile& file, FileContent content, std::vector<ChunkId>& ids) {
  if (auto* bytes = std::get_if<std::span<const uint8_t>>(&content.source)) {
    std::vector<chunk::Slice> slices = cut_and_name(*bytes, ids);
    // No owner is passed for a borrowed buffer: add_file drains the pool before it returns, which
    // keeps the caller's bytes valid long enough.
    return add_slices(*bytes, slices, ids, {});
  }
  auto chunker = chunk::stream_chunker(std::move(std::get<chunk::ReadFn>(content.source)));
  while (true) {
    auto next = chunk::stream_next(chunker);
    if (!next) return std::unexpected(Error::io(next.error()).context("reading " + file.path));
    if (!*next) return {};
    // Each streamed chunk gets a buffer of its own, since a worker may still be reading it when
    // the next one is cut.
    auto owned = std::make_shared<const Bytes>(std::move((*next)->bytes));
    ids.push_back(crypto::chunk_id(vault_->keys, *owned));
    KR_CHECK(add_chunk(*owned, ids.back(), owned));
  }
}

std::vector<chunk::Slice> Writer::cut_and_name(std::span<const uint8_t> bytes, std::vector<ChunkId>& ids) {
  auto run_each = [this](size_t n, const std::function<void(size_t)>& job) { crew_->run(n, job); };
  std::vector<chunk::Slice> slices = chunk::chunk_buffer(bytes, crew_->size(), run_each);
  const size_t first = ids.size();
  // Sized before the jobs start: each job writes only its own slot, so the ids keep content order
  // without a lock and the vector never reallocates under the helpers.
  ids.resize(first + slices.size());
  crew_->run(slices.size(), [&](size_t i) {
    ids[first + i] = crypto::chunk_id(vault_->keys, bytes.subspan(slices[i].offset, slices[i].length));
  });
  return slices;
}

Result<void> Writer::add_slices(std::span<const uint8_t> bytes, const std::vector<chunk::Slice>& slices,
                                std::span<const ChunkId> ids, const std::shared_ptr<const void>& keep) {
  // The slices' ids are the last ones cut_and_name appended.
  ids = ids.subspan(ids.size() - slices.size());
  for (size_t i = 0; i < slices.size(); ++i)
    KR_CHECK(add_chunk(bytes.subspan(slices[i].offset, slices[i].length), ids[i], keep));
  return {};
}

Result<void> Writer::add_chunk(std::span<const uint8_t> chunk, const ChunkId& id, std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(shared_->mu);
    // An entry alone does not make a chunk known: one whose pack was condemned is sealed again,
    // and the assignment below replaces its old entry. Marking it before it is sealed lets a
    // repeat later in the same file be skipped.
    if (shared_->state.is_known(id)) return {};
    shared_->state.known.insert_or_assign(id, nullptr);
  }
  // Submitted outside the lock, so the upload thread can use the shared state while this call
  // waits for the pool.
  pool_->submit(id, chunk, std::move(keep));
  return close_full_packs();
}

Result<void> Writer::add_sealed_chunk(const ChunkId& id, std::span<const uint8_t> sealed) {
  // The open pack is written directly below, so no worker may still be adding to it.
  KR_CHECK(settle());
  {
    std::lock_guard lock(shared_->mu);
    shared_->state.known.insert_or_assign(id, nullptr);
  }
  pool_->open().append(id, sealed);
  mark_pending();
  if (pool_->open().bytes.size() >= kPackTarget) return close_pack(pool_->take_open());
  return {};
}

void Writer::record_deletion(std::string path, VersionVector vv, int64_t at_ms) {
  FileVersion v;
  v.path = std::move(path);
  v.deleted = true;
  v.at_ms = at_ms;
  v.vv = std::move(vv);
  v.author = device_;
  pending_versions_.push_back(std::move(v));
  mark_pending();
}

void Writer::record_repo_head(RepoHead head) {
  // The new head goes to the end of the list: after heads "old" and "new" for one repository, only
  // "new" is committed.
  std::erase_if(pending_heads_, [&](const RepoHead& h) { return h.repo == head.repo; });
  pending_heads_.push_back(std::move(head));
  mark_pending();
}

std::shared_ptr<const pack::SealedPack> Writer::seal_open_pack() {
  // Null lets commit send a batch of records alone, as for a single deletion.
  if (pool_->open().empty()) return nullptr;
  return seal_pack(pool_->take_open());
}

std::shared_ptr<const pack::SealedPack> Writer::seal_pack(pack::OpenPack open) {
  std::string name = pack::new_name();
  std::string key = pack::key(name);
  pack::PackObject object = pack::finish(std::move(open), vault_->keys, key);
  // The buffer comes back for a later pack once the last holder lets go.
  std::shared_ptr<pack::SealedPack> sealed(new pack::SealedPack, [spares = pool_->spares()](pack::SealedPack* p) {
    spares->give(std::move(p->bytes));
    delete p;
  });
  sealed->key = std::move(key);
  // The length is taken before the bytes are moved out on the next line.
  sealed->length = object.bytes.size();
  sealed->bytes = std::move(object.bytes);
  sealed->name = std::move(name);
  sealed->entries = std::move(object.entries);
  return sealed;
}

Result<void> Writer::send(Batch batch) {
  return_memory_ = true;
  // Waits while the queue is full and fails once it is closed.
  if (!queue_.send(std::move(batch))) return std::unexpected(Error::stopped());
  return {};
}

Result<void> Writer::close_full_packs() {
  for (pack::OpenPack& p : pool_->take_full()) KR_CHECK(close_pack(std::move(p)));
  return {};
}

Result<void> Writer::close_pack(pack::OpenPack open) {
  // The number is taken first because the early put needs the index key built from it. Once
  // stopping has begun no early put is started.
  uint64_t seq = next_seq_++;
  auto pack = seal_pack(std::move(open));
  // Stored now, beside the batches queued before it.
  std::shared_ptr<EarlyPut> early =
      stop_->load() ? nullptr : start_early_put(vault_, clock_, pack, model::index_key(device_, seq));
  return send(Batch{std::move(pack), nullptr, seq, std::move(early)});
}

Result<void> Writer::commit() {
  // Settling first gives filled packs lower numbers than the journal that names their chunks: a 40
  // MiB file sends packs 1 and 2, then the commit as 3. If it fails, the pending lists are still
  // intact.
  KR_CHECK(settle());
  if (pending_versions_.empty() && pool_->open().empty() && pending_heads_.empty()) return {};
  uint64_t seq = next_seq_++;
  auto pack = seal_open_pack();
  auto journal = std::make_shared<JournalSegment>();
  journal->device = device_;
  journal->seq = seq;
  journal->files = std::exchange(pending_versions_, {});
  journal->repos = std::exchange(pending_heads_, {});
  first_pending_.reset();
  return send(Batch{std::move(pack), std::move(journal), seq, nullptr});
}

Result<void> Writer::commit_if_due(std::chrono::milliseconds delay) {
  // With a delay of 2 s, an item at 0 ms and another at 1500 ms, nothing happens at 1500 ms and
  // both are committed at 2000 ms.
  if (first_pending_ && clock_->now() - *first_pending_ >= delay) return commit();
  return {};
}

std::vector<UploadReport> Writer::take_reports() {
  std::vector<UploadReport> reports = reports_.drain();
  for (const UploadReport& r : reports) {
    // A batch is settled when stored or given up; a retry report leaves the number alone, as its
    // batch is still under way.
    if (auto* c = std::get_if<UploadReport::Committed>(&r.value)) settled_seq_ = std::max(settled_seq_, c->seq);
    if (auto* c = std::get_if<UploadReport::Recapture>(&r.value)) settled_seq_ = std::max(settled_seq_, c->seq);
  }
  // With next_seq_ at 5, batch 4 must be settled. The flag limits the release to once per stretch
  // of work, so frequent polling costs nothing more.
  if (return_memory_ && settled_seq_ + 1 == next_seq_ && !first_pending_) {
    return_memory_ = false;
    pool_->spares()->clear();
    platform::return_free_memory();
  }
  return reports;
}

void Writer::set_refresh_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(shared_->mu);
  shared_->state.set_refresh_limit(limit);
}

void Writer::update_condemned(const std::vector<std::string>& packs, Instant taken) {
  std::lock_guard lock(shared_->mu);
  shared_->state.update_condemned(packs, taken);
}

bool Writer::needs_reseed() {
  std::lock_guard lock(shared_->mu);
  return shared_->state.reseed_needed;
}

void Writer::reseed_from_index(const KnownChunks& index, const std::vector<std::string>& condemned, Instant taken) {
  // One lock covers the index and the condemned list, so no other holder sees the new one beside
  // the old.
  std::lock_guard lock(shared_->mu);
  shared_->state.reseed_from_index(index, condemned, taken);
}

void Writer::reseed_known(const std::unordered_map<ChunkId, std::string, ChunkIdHash>& index,
                          const std::vector<std::string>& condemned, Instant taken) {
  std::lock_guard lock(shared_->mu);
  shared_->state.reseed_known(index, condemned, taken);
}

void Writer::note_pack_chunks(const std::string& pack, const std::vector<ChunkId>& ids) {
  std::lock_guard lock(shared_->mu);
  shared_->state.note_pack_chunks(pack, ids);
}

Result<std::vector<UploadReport>> Writer::finish(std::chrono::milliseconds timeout) {
  // An error is kept rather than returned here, so that the thread is still stopped and joined.
  // The queue closes after the commit, since a closed queue would refuse its batch.
  Result<void> committed = commit();
  queue_.close();
  if (!upload_) fatal("finish runs once");
  // Real time: the engine's shutdown budget, whatever clock the uploads use.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Ends early when the upload thread has emptied the closed queue; otherwise the stop flag below
  // cuts its work short.
  while (!upload_ended_->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_->store(true);
  if (upload_->joinable()) upload_->join();
  upload_.reset();
  if (!committed) return std::unexpected(std::move(committed.error()));
  // Read after the join, when no further report can arrive.
  return take_reports();
}

}  // namespace kr::store
