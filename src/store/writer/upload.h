// The upload thread of a writer: it stores each queued batch in a fixed
// order (pack, then its index segment, then the journal segment), retries a
// failed batch with growing waits until it succeeds, and reports every batch
// back to the engine.
//
// No storage call holds the thread without bound: each runs under a
// deadline (a base plus time for its bytes at a slow rate, or at half the
// rate the storage last saw its link carry where that is slower) and one
// that passes it fails the attempt like any other storage error. Once the stop
// flag is set the thread makes no further call, abandons one in progress and
// ends, so a writer's finish and drop are bounded even on a hung storage.
// A storage that retries by itself (S3) has its first failed attempt of a
// call reported as a retry at once, not after all its own attempts.
//
// A full pack travelling alone may go to storage as soon as it is queued,
// while the batches before it are stored: a pack no index segment names yet
// is seen by nobody. Once it is stored, its index segment is written too,
// staged where no reader sees it (Storage::stage_put). Its batch, in its
// turn, waits for that put as for its own first attempt and makes the staged
// segment appear. Index and journal segments still appear one by one in
// their order, so a reader that has seen a device's segment n has seen every
// one before it.
//
// A collector takes a pack that no index segment names for a killed
// writer's leftover once it has stayed so for long on the collector's own
// clock, and a delete it gave up on may still land at any later time. So a
// pack is never stored again under a name a collector may have condemned:
// before its index segment is stored, a pack that a marker holds, or whose
// first put began longer ago than the refresh limit (on the boot clock,
// which counts a suspend), has its chunks stored under a new name; once the
// segment may be in the vault, the batch is given up instead (its files are
// captured again). A batch with a pack counts as stored only once, after
// its last segment, no deleting marker holds the pack, no condemned marker
// does or the collector's hold (Vault::kCollectorHold) has passed since the
// pack was named, and the pack is there; a pack that went gives the batch
// up.
//
// A batch counts as stored, and its files as uploaded, only once every
// object it wrote is confirmed there: its index and journal segments are
// looked at after its last put and written again once if missing (their
// keys are the writer's alone), and its pack must be there as above.
// A pack whose put succeeded is not sent again when a later step of its
// batch fails; the retry only looks at it as above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/pack/pack.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"
#include "common/channel.h"
#include "store/writer/shared.h"
#include "store/writer/upload_clock.h"

namespace kr::store {

// A put of a pack started before its batch's turn.
struct EarlyPut;

struct Batch {
  // Shared so that an abandoned storage call can still read them.
  std::shared_ptr<const pack::SealedPack> pack;
  std::shared_ptr<const JournalSegment> journal;
  uint64_t seq = 0;
  std::shared_ptr<EarlyPut> early;  // the pack's put, when it started early
};

// Starts storing the pack, then staging its index segment under
// `index_key`, on a thread of its own; null when no thread can be started
// (the batch then stores both in its turn). The clock dates the put.
std::shared_ptr<EarlyPut> start_early_put(std::shared_ptr<const Vault> vault, std::shared_ptr<UploadClock> clock,
                                          std::shared_ptr<const pack::SealedPack> pack, std::string index_key);

// The index segment that names the pack's entries, made now.
pack::IndexSegment index_segment_of(const pack::SealedPack& pack);

struct UploadReport {
  // The batch was stored completely.
  struct Committed {
    std::vector<FileVersion> versions;  // empty for a batch without journal
    std::vector<ChunkId> chunks;        // the pack's entries in pack order
    uint64_t seq = 0;
    uint64_t pack_bytes = 0;  // the pack object's length, 0 without a pack
    bool journal_written = false;
    bool operator==(const Committed&) const = default;
  };
  // A step failed, and the whole batch is tried again after a wait; or a
  // storage call failed its first attempt and the storage retries it itself.
  struct Retrying {
    std::string error;  // the error's display text
    uint64_t seq = 0;
    uint32_t attempt = 0;  // 1 for the batch's first failure
    bool operator==(const Retrying&) const = default;
  };
  // A chunk the versions use is no longer known: the journal segment was not
  // written and never will be; the engine captures these files again.
  struct Recapture {
    std::vector<FileVersion> versions;
    uint64_t seq = 0;
    bool operator==(const Recapture&) const = default;
  };
  std::variant<Committed, Retrying, Recapture> value;
};

// How long one storage call may take: base + bytes / min_rate, or twice
// what the bytes need at the rate the link was last seen to carry
// (`seen_rate`, bytes a second, 0 when unknown) where that is longer, so
// that a slow link that moves steadily gets its bytes through; never below
// a KiB a second, so that a call that hangs still ends.
struct CallLimits {
  std::chrono::milliseconds base{60000};
  uint64_t min_bytes_per_second = 64 * 1024;
  std::chrono::milliseconds for_bytes(uint64_t bytes, uint64_t seen_rate = 0) const;
};

// Everything the upload thread holds.
struct UploadContext {
  std::shared_ptr<const Vault> vault;
  std::string device;
  std::shared_ptr<LockedShared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  Receiver<Batch> queue;
  Sender<UploadReport> reports;
  std::shared_ptr<UploadClock> clock;
  CallLimits limits;
};

enum class Flow { Continue, Stop };

// Sequence numbers that an abandoned storage call may still write, kept for
// the life of the process per vault and device: a writer made later for the
// same device starts above them, so that a write landing late never replaces
// a newer segment.
void hold_seq(std::string_view repo_id, std::string_view device, uint64_t seq);
std::optional<uint64_t> highest_held_seq(std::string_view repo_id, std::string_view device);

// The body of the upload thread: until the queue is closed and drained, or
// the stop flag ends it.
void uploader_loop(UploadContext& cx);

// Stores one batch, retrying until it is stored or given up.
Flow upload_batch(UploadContext& cx, Batch batch);

// Whether every chunk the versions use is known; lists the condemned packs
// first when the refresh rule asks for it.
Result<bool> check_chunks_alive(UploadContext& cx, const std::vector<FileVersion>& files);

}  // namespace kr::store
