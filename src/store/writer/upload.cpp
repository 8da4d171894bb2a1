#include "store/writer/upload.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/time_text.h"
#include "store/writer/bounded_call.h"

namespace kr::store {

// The first retry that the storage makes by itself within one call, kept
// until the waiting upload thread reports it.
struct FirstRetry {
  std::mutex mu;
  std::optional<Error> error;
  bool taken = false;
};

struct EarlyPut {
  EarlyPut(std::shared_ptr<const Vault> v, std::shared_ptr<UploadClock> c) : vault(std::move(v)), clock(std::move(c)) {}
  // Outlives the staged segment, which may write through its storage.
  const std::shared_ptr<const Vault> vault;
  const std::shared_ptr<UploadClock> clock;
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<void>> result;  // the pack's put
  UploadClock::BootInstant stored_at;  // when that put ended
  // The pack's index segment, staged once the pack is stored; null when it
  // could not be (it is then put in its turn).
  std::shared_ptr<StagedPut> index;
  std::shared_ptr<FirstRetry> first = std::make_shared<FirstRetry>();
};

pack::IndexSegment index_segment_of(const pack::SealedPack& pack) {
  pack::IndexSegment segment;
  segment.pack = pack.name;
  segment.pack_len = pack.length;
  segment.entries = pack.entries;
  segment.at_ms = std::max<int64_t>(now_ms(), 0);
  return segment;
}

std::shared_ptr<EarlyPut> start_early_put(std::shared_ptr<const Vault> vault, std::shared_ptr<UploadClock> clock,
                                          std::shared_ptr<const pack::SealedPack> pack, std::string index_key) {
  auto early = std::make_shared<EarlyPut>(std::move(vault), std::move(clock));
  try {
    std::thread([early, pack = std::move(pack), index_key = std::move(index_key)] {
      const Vault& vault = *early->vault;
      Result<void> r = [&] {
        ScopedRetryNotice notice([first = early->first](const Error& e) {
          std::lock_guard lock(first->mu);
          if (!first->error) first->error = e;
        });
        return vault.storage->put(pack->key, pack->bytes);
      }();
      const UploadClock::BootInstant stored_at = early->clock->boot_now();
      std::shared_ptr<StagedPut> index;
      if (r) {
        // A failure here is met again when the segment is put in its turn.
        auto staged = vault.stage_index_segment(index_key, index_segment_of(*pack));
        if (staged) index = std::move(*staged);
      }
      std::lock_guard lock(early->mu);
      early->result.emplace(std::move(r));
      early->stored_at = stored_at;
      early->index = std::move(index);
      early->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return early;
}

std::chrono::milliseconds CallLimits::for_bytes(uint64_t bytes) const {
  uint64_t rate = std::max<uint64_t>(min_bytes_per_second, 1);
  return base + std::chrono::milliseconds(bytes * 1000 / rate);
}

namespace {

// What one attempt at a batch came to.
enum class Outcome { Stored, NotAlive, Failed, Stopped };

struct Attempt {
  Outcome outcome = Outcome::Stored;
  std::optional<Error> error;
  bool abandoned = false;  // the call may still complete on its own
};

// The retries reported for one batch so far.
struct Reported {
  uint64_t seq = 0;
  uint32_t attempt = 0;
};

void report(UploadContext& cx, UploadReport::Retrying r) { cx.reports.send(UploadReport{std::move(r)}); }

// A call that the storage retries by itself is reported as retrying at its
// first failed attempt, while it goes on, so that a hung server shows at once.
// `noted`: the call records the storage's first retry there itself.
template <class T>
Attempt bounded(UploadContext& cx, std::function<Result<T>()> call, uint64_t bytes, std::optional<T>* out = nullptr,
                Reported* reported = nullptr, std::shared_ptr<FirstRetry> noted = nullptr) {
  auto limit = cx.limits.for_bytes(bytes);
  std::function<void()> on_poll;
  if (reported) {
    auto first = noted ? noted : std::make_shared<FirstRetry>();
    if (!noted)
      call = [call = std::move(call), first]() -> Result<T> {
        ScopedRetryNotice notice([first](const Error& e) {
          std::lock_guard lock(first->mu);
          if (!first->error) first->error = e;
        });
        return call();
      };
    on_poll = [&cx, first, reported] {
      std::optional<Error> e;
      {
        std::lock_guard lock(first->mu);
        if (!first->error || first->taken) return;
        first->taken = true;
        e = first->error;
      }
      report(cx, UploadReport::Retrying{e->display(), reported->seq, ++reported->attempt});
    };
  }
  auto r = call_bounded<T>(std::move(call), limit, *cx.stop, on_poll);
  if (r.end == CallEnd::Stopped) return {Outcome::Stopped, std::nullopt, true};
  if (r.end == CallEnd::TimedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return {Outcome::Failed,
            Error::io(std::make_error_code(std::errc::timed_out),
                      "storage did not answer within " + std::to_string(secs) + " s"),
            true};
  }
  if (!*r.result) return {Outcome::Failed, std::move(r.result->error())};
  if constexpr (!std::is_void_v<T>) {
    if (out) *out = std::move(**r.result);
  }
  return {};
}

Attempt alive_step(UploadContext& cx, const Batch& batch) {
  if (!batch.journal) return {};
  auto alive = check_chunks_alive(cx, batch.journal->files);
  if (!alive) return {cx.stop->load() ? Outcome::Stopped : Outcome::Failed, std::move(alive.error())};
  if (!*alive) return {Outcome::NotAlive, std::nullopt};
  return {};
}

Attempt put_pack(UploadContext& cx, const std::shared_ptr<const pack::SealedPack>& pack, Reported& reported) {
  auto vault = cx.vault;
  return bounded<void>(cx, [vault, pack] { return vault->storage->put(pack->key, pack->bytes); }, pack->bytes.size(),
                       nullptr, &reported);
}

Attempt ask(UploadContext& cx, std::function<Result<bool>()> call, bool& answer) {
  std::optional<bool> out;
  Attempt a = bounded<bool>(cx, std::move(call), 0, &out);
  if (a.outcome == Outcome::Stored) answer = *out;
  return a;
}

// Before its index segment names it. A collector takes a pack that nothing
// names for a killed writer's leftover, on its own clock: one stored long
// ago (the computer may have slept since, which the boot clock counts), or
// one already condemned, is stored again under its key, so that it is there
// whatever happened meanwhile and the next collection finds it named and
// withdraws the marker.
Attempt store_again_if_doubtful(UploadContext& cx, const std::shared_ptr<const pack::SealedPack>& pack,
                                UploadClock::BootInstant stored_at, Reported& reported) {
  std::optional<std::chrono::milliseconds> limit;
  {
    std::lock_guard lock(cx.shared->mu);
    limit = cx.shared->state.refresh_limit;
  }
  bool again = limit && cx.clock->boot_now() - stored_at > *limit;
  if (!again) {
    auto vault = cx.vault;
    Attempt a = ask(cx, [vault, pack] { return vault->is_condemned(pack->name); }, again);
    if (a.outcome != Outcome::Stored) return a;
  }
  return again ? put_pack(cx, pack, reported) : Attempt{};
}

// After the segments that name it, before the batch counts as stored, and
// before a batch given up once its index segment was stored reports so: no
// marker may hold the pack, and then the pack must be there (stored again
// if it went). One device collects at a time and deletes a pack before its
// marker, so a pack still there after its marker was found absent is not
// about to go, and every later collection sees the segments. A pack still
// condemned is looked at again until Vault::kCollectorHold has passed since
// it was named: every collection that began before the name appeared has
// ended by then, and any later one sees the name, so the marker no longer
// matters and the pack only has to be there. Nothing waits for a
// collection to withdraw the marker.
Attempt confirm_pack(UploadContext& cx, const std::shared_ptr<const pack::SealedPack>& pack, Reported& reported,
                     UploadClock::BootInstant named_at) {
  auto vault = cx.vault;
  for (int stored_again = 0; stored_again < 2;) {
    bool marked = false, there = false;
    Attempt a = ask(cx, [vault, pack] { return vault->is_condemned(pack->name); }, marked);
    if (a.outcome != Outcome::Stored) return a;
    const auto named_for = cx.clock->boot_now() - named_at;
    if (marked && named_for < Vault::kCollectorHold) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(Vault::kCollectorHold - named_for);
      const auto wait = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(60));
      report(cx, UploadReport::Retrying{"pack " + pack->name + " is condemned; looked at again in " +
                                            std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
                                            " s",
                                        reported.seq, ++reported.attempt});
      if (!wait_for_retry(*cx.clock, wait, *cx.stop)) return {Outcome::Stopped, std::nullopt};
      continue;
    }
    a = ask(cx, [vault, pack] { return vault->storage->exists(pack->key); }, there);
    if (a.outcome != Outcome::Stored) return a;
    if (there) return {};
    a = put_pack(cx, pack, reported);
    if (a.outcome != Outcome::Stored) return a;
    ++stored_again;
  }
  return {Outcome::Failed, Error::backend("pack " + pack->name + " went missing again after it was stored")};
}

// The packs, other than the batch's own, in which the chunks its versions
// reuse are known to lie.
std::vector<std::string> relied_packs(UploadContext& cx, const Batch& batch) {
  std::unordered_set<std::string> out;
  std::lock_guard lock(cx.shared->mu);
  for (const FileVersion& f : batch.journal->files)
    for (const ChunkId& id : f.chunks) {
      auto it = cx.shared->state.known.find(id);
      if (it != cx.shared->state.known.end() && it->second && !(batch.pack && *it->second == batch.pack->name))
        out.insert(*it->second);
    }
  return {out.begin(), out.end()};
}

// After the journal segment: the packs its versions reuse were checked
// before it was stored, but the computer may have slept between that check
// and the segment's landing while a collector condemned and deleted one. By
// the same order as for the batch's own pack (markers first, then the packs),
// a batch whose packs are all unmarked and there is safe; one that is not is
// given up, its packs counted as condemned from now on.
Attempt confirm_relied(UploadContext& cx, const std::vector<std::string>& packs) {
  auto vault = cx.vault;
  std::optional<std::vector<std::string>> listed;
  Attempt a = bounded<std::vector<std::string>>(cx, [vault] { return vault->condemned_packs(); }, 0, &listed);
  if (a.outcome != Outcome::Stored) return a;
  const std::unordered_set<std::string> marked(listed->begin(), listed->end());
  std::vector<std::string> lost;
  for (const std::string& name : packs) {
    bool there = false;
    if (!marked.contains(name)) {
      a = ask(cx, [vault, key = pack::key(name)] { return vault->storage->exists(key); }, there);
      if (a.outcome != Outcome::Stored) return a;
    }
    if (!there) lost.push_back(name);
  }
  if (lost.empty()) return {};
  std::lock_guard lock(cx.shared->mu);
  cx.shared->state.condemned.insert(lost.begin(), lost.end());
  return {Outcome::NotAlive, std::nullopt};
}

// What the attempts at one batch have stored so far.
struct Progress {
  bool indexed = false;                // its index segment was stored
  UploadClock::BootInstant named_at;   // when the last put of it returned
  // The pack's put succeeded, and when it ended: a later attempt does not
  // send it again (store_again_if_doubtful and confirm_pack still look).
  std::optional<UploadClock::BootInstant> pack_stored_at;
};

// After every put of the batch: its index and journal segments must be
// there, as its pack must, before the batch counts as stored and its files
// as uploaded; one that is not is written again, once.
Attempt confirm_segments(UploadContext& cx, const Batch& batch, Reported& reported) {
  auto vault = cx.vault;
  struct Segment {
    std::string key;
    std::function<Result<void>()> put;
    uint64_t bytes;
  };
  std::vector<Segment> segments;
  if (batch.pack) {
    auto segment = std::make_shared<pack::IndexSegment>(index_segment_of(*batch.pack));
    auto key = model::index_key(cx.device, batch.seq);
    segments.push_back({key, [vault, segment, key] { return vault->put_index_segment(key, *segment); },
                        batch.pack->entries.size() * 128});
  }
  if (batch.journal) {
    auto journal = batch.journal;
    auto key = model::segment_key(cx.device, batch.seq);
    segments.push_back({key, [vault, journal, key] { return vault->put_journal_segment(key, *journal); },
                        journal->files.size() * 512});
  }
  for (const Segment& seg : segments) {
    bool there = false;
    Attempt a = ask(cx, [vault, key = seg.key] { return vault->storage->exists(key); }, there);
    if (a.outcome != Outcome::Stored) return a;
    if (there) continue;
    a = bounded<void>(cx, seg.put, seg.bytes, nullptr, &reported);
    if (a.abandoned) hold_seq(vault->repo_id, cx.device, batch.seq);
    if (a.outcome != Outcome::Stored) return a;
    a = ask(cx, [vault, key = seg.key] { return vault->storage->exists(key); }, there);
    if (a.outcome != Outcome::Stored) return a;
    if (!there) return {Outcome::Failed, Error::backend(seg.key + " is not there after it was stored")};
  }
  return {};
}

// `early`: the pack's put already under way, taken as this attempt's.
Attempt store_once(UploadContext& cx, const Batch& batch, Reported& reported, std::shared_ptr<EarlyPut> early,
                   Progress& progress) {
  Attempt a = alive_step(cx, batch);
  if (a.outcome != Outcome::Stored) return a;
  auto vault = cx.vault;
  if (batch.pack) {
    auto pack = batch.pack;
    UploadClock::BootInstant stored_at;
    if (progress.pack_stored_at) {
      stored_at = *progress.pack_stored_at;
      a = {};
    } else if (early) {
      a = bounded<void>(
          cx,
          [early]() -> Result<void> {
            std::unique_lock lock(early->mu);
            early->done.wait(lock, [&] { return early->result.has_value(); });
            return *early->result;
          },
          pack->bytes.size(), nullptr, &reported, early->first);
    } else {
      a = put_pack(cx, pack, reported);
      stored_at = cx.clock->boot_now();
    }
    if (a.outcome != Outcome::Stored) return a;
    std::shared_ptr<StagedPut> staged;
    if (early && !progress.pack_stored_at) {
      std::lock_guard lock(early->mu);
      staged = early->index;
      stored_at = early->stored_at;
    }
    progress.pack_stored_at = stored_at;
    a = store_again_if_doubtful(cx, pack, stored_at, reported);
    if (a.outcome != Outcome::Stored) return a;
    const uint64_t index_bytes = pack->entries.size() * 128;
    if (staged) {
      a = bounded<void>(cx, [vault, staged] { return staged->publish(); }, index_bytes, nullptr, &reported);
    } else {
      auto segment = std::make_shared<pack::IndexSegment>(index_segment_of(*pack));
      auto key = model::index_key(cx.device, batch.seq);
      a = bounded<void>(cx, [vault, segment, key] { return vault->put_index_segment(key, *segment); }, index_bytes,
                        nullptr, &reported);
    }
    if (a.abandoned) hold_seq(vault->repo_id, cx.device, batch.seq);
    // A put that failed or was abandoned may still have landed, within its
    // time limit: by now.
    progress.indexed = true;
    progress.named_at = cx.clock->boot_now();
    if (a.outcome != Outcome::Stored) return a;
  }
  if (batch.journal) {
    a = alive_step(cx, batch);
    if (a.outcome != Outcome::Stored) return a;
    auto journal = batch.journal;
    auto key = model::segment_key(cx.device, batch.seq);
    a = bounded<void>(cx, [vault, journal, key] { return vault->put_journal_segment(key, *journal); },
                      journal->files.size() * 512, nullptr, &reported);
    if (a.abandoned) hold_seq(vault->repo_id, cx.device, batch.seq);
    if (a.outcome != Outcome::Stored) return a;
  }
  if (batch.journal) {
    const std::vector<std::string> relied = relied_packs(cx, batch);
    if (!relied.empty()) {
      a = confirm_relied(cx, relied);
      if (a.outcome != Outcome::Stored) return a;
    }
  }
  a = confirm_segments(cx, batch, reported);
  if (a.outcome != Outcome::Stored) return a;
  if (batch.pack) return confirm_pack(cx, batch.pack, reported, progress.named_at);
  return {};
}

void report(UploadContext& cx, UploadReport::Committed r) { cx.reports.send(UploadReport{std::move(r)}); }
void report(UploadContext& cx, UploadReport::Recapture r) { cx.reports.send(UploadReport{std::move(r)}); }

std::vector<FileVersion> versions_of(const Batch& b) { return b.journal ? b.journal->files : std::vector<FileVersion>{}; }

struct HeldSeqs {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, uint64_t, std::less<>> highest;
};

HeldSeqs& held_seqs() {
  static HeldSeqs held;
  return held;
}

}  // namespace

void hold_seq(std::string_view repo_id, std::string_view device, uint64_t seq) {
  HeldSeqs& held = held_seqs();
  std::lock_guard lock(held.mu);
  uint64_t& highest = held.highest[{std::string(repo_id), std::string(device)}];
  highest = std::max(highest, seq);
}

std::optional<uint64_t> highest_held_seq(std::string_view repo_id, std::string_view device) {
  HeldSeqs& held = held_seqs();
  std::lock_guard lock(held.mu);
  auto it = held.highest.find(std::pair{std::string(repo_id), std::string(device)});
  if (it == held.highest.end()) return std::nullopt;
  return it->second;
}

Result<bool> check_chunks_alive(UploadContext& cx, const std::vector<FileVersion>& files) {
  bool due;
  {
    std::lock_guard lock(cx.shared->mu);
    due = cx.shared->state.refresh_due(cx.clock->boot_now());
  }
  if (due) {
    auto taken = cx.clock->boot_now();
    auto vault = cx.vault;
    std::optional<std::vector<std::string>> packs;
    Attempt a = bounded<std::vector<std::string>>(cx, [vault] { return vault->condemned_packs(); }, 0, &packs);
    if (a.outcome == Outcome::Stopped) return std::unexpected(Error::stopped());
    if (a.outcome != Outcome::Stored) return std::unexpected(std::move(*a.error));
    std::lock_guard lock(cx.shared->mu);
    cx.shared->state.update_condemned(*packs, taken);
  }
  std::lock_guard lock(cx.shared->mu);
  for (const FileVersion& f : files)
    for (const ChunkId& id : f.chunks)
      if (!cx.shared->state.is_known(id)) return false;
  return true;
}

Flow upload_batch(UploadContext& cx, Batch batch) {
  Reported reported{batch.seq, 0};
  uint32_t failures = 0;  // the waits grow with these alone
  // Only the first attempt takes the early put; a retry stores the pack anew.
  std::shared_ptr<EarlyPut> early = std::move(batch.early);
  Progress progress;
  while (true) {
    if (cx.stop->load()) return Flow::Stop;
    Attempt a = store_once(cx, batch, reported, std::exchange(early, nullptr), progress);
    // Given up once its index segment may be in the vault: the segment must
    // not name a pack that goes, or, being newest, it would hide the packs
    // that hold the same chunks from every chunk index.
    if (a.outcome == Outcome::NotAlive && progress.indexed) {
      Attempt confirmed = confirm_pack(cx, batch.pack, reported, progress.named_at);
      if (confirmed.outcome == Outcome::Stopped) return Flow::Stop;
      if (confirmed.outcome == Outcome::Failed) a = std::move(confirmed);
    }
    switch (a.outcome) {
      case Outcome::Stored: {
        UploadReport::Committed done;
        done.versions = versions_of(batch);
        done.seq = batch.seq;
        done.journal_written = batch.journal != nullptr;
        if (batch.pack) {
          done.pack_bytes = batch.pack->length;
          done.chunks.reserve(batch.pack->entries.size());
          for (const pack::Entry& e : batch.pack->entries) done.chunks.push_back(e.id);
          auto name = std::make_shared<const std::string>(batch.pack->name);
          std::lock_guard lock(cx.shared->mu);
          for (const pack::Entry& e : batch.pack->entries) {
            auto it = cx.shared->state.known.find(e.id);
            if (it != cx.shared->state.known.end() && !it->second) it->second = name;
          }
        }
        report(cx, std::move(done));
        return Flow::Continue;
      }
      case Outcome::NotAlive: {
        if (batch.pack) {
          std::lock_guard lock(cx.shared->mu);
          for (const pack::Entry& e : batch.pack->entries) cx.shared->state.known.erase(e.id);
        }
        report(cx, UploadReport::Recapture{versions_of(batch), batch.seq});
        return Flow::Continue;
      }
      case Outcome::Stopped:
        return Flow::Stop;
      case Outcome::Failed:
        ++failures;
        report(cx, UploadReport::Retrying{a.error->display(), batch.seq, ++reported.attempt});
        if (!wait_for_retry(*cx.clock, retry_delay(failures), *cx.stop)) return Flow::Stop;
        break;
    }
  }
}

void uploader_loop(UploadContext& cx) {
  while (auto batch = cx.queue.receive()) {
    if (upload_batch(cx, std::move(*batch)) == Flow::Stop) return;
  }
}

}  // namespace kr::store
