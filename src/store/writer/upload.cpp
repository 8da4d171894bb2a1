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
  UploadClock::BootInstant started_at;  // when that put began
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
  early->started_at = early->clock->boot_now();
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
      std::shared_ptr<StagedPut> index;
      if (r) {
        // A failure here is met again when the segment is put in its turn.
        auto staged = vault.stage_index_segment(index_key, index_segment_of(*pack));
        if (staged) index = std::move(*staged);
      }
      std::lock_guard lock(early->mu);
      early->result.emplace(std::move(r));
      early->index = std::move(index);
      early->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return early;
}

std::chrono::milliseconds CallLimits::for_bytes(uint64_t bytes, uint64_t seen_rate) const {
  uint64_t rate = std::max<uint64_t>(min_bytes_per_second, 1);
  if (seen_rate > 0) rate = std::min(rate, std::max<uint64_t>(seen_rate / 2, 1024));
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
  auto limit = cx.limits.for_bytes(bytes, cx.vault->storage->link_rate());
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
  auto r = call_bounded<T>(std::move(call), limit, *cx.stop, on_poll, cx.vault->storage.get());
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

// How often the upload thread reads config.json again, on the boot clock: a
// newer build may raise the vault's format while this one runs, and from then
// on this build writes nothing more there.
constexpr std::chrono::minutes kFormatLookEvery{5};

Attempt format_step(UploadContext& cx) {
  const UploadClock::BootInstant now = cx.clock->boot_now();
  {
    std::lock_guard lock(cx.shared->mu);
    const auto& seen = cx.shared->state.format_seen;
    if (seen && now >= *seen && now - *seen < kFormatLookEvery) return {};
  }
  auto vault = cx.vault;
  std::optional<model::Config> config;
  Attempt a = bounded<model::Config>(cx, [vault] { return Vault::read_config(*vault->storage); }, 0, &config);
  if (a.outcome == Outcome::Stored) {
    std::lock_guard lock(cx.shared->mu);
    cx.shared->state.format_seen = now;
    return {};
  }
  // Only a newer format stops the batch here: any other failure is left to
  // the puts, which meet the same storage.
  if (a.error && *a.error == Error::Kind::Newer) return a;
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

// What the attempts at one batch have stored so far.
struct Progress {
  bool indexed = false;                // its index segment may be stored
  UploadClock::BootInstant named_at;   // when the last put of it returned
  UploadClock::BootInstant journal_at; // when its journal segment's put returned
  bool put = false;                    // the pack's current name was put
  bool stored = false;                 // and that put returned success
  UploadClock::BootInstant first_put;  // when its first put began
};

// Whether a condemned or a deleting marker holds the pack.
Attempt ask_marked(UploadContext& cx, const std::string& name, bool& marked) {
  auto vault = cx.vault;
  return ask(
      cx,
      [vault, name]() -> Result<bool> {
        if (KR_TRY(vault->is_condemned(name))) return true;
        return vault->is_being_deleted(name);
      },
      marked);
}

// The same sealed chunks, in the same order, under a fresh name and with
// its table of contents sealed anew for that name.
std::shared_ptr<const pack::SealedPack> renamed(const Vault& vault, const pack::SealedPack& old) {
  pack::OpenPack open;
  for (const pack::Entry& e : old.entries)
    open.append(e.id, std::span<const uint8_t>(old.bytes.data() + e.offset, e.len));
  auto sealed = std::make_shared<pack::SealedPack>();
  sealed->name = pack::new_name();
  sealed->key = pack::key(sealed->name);
  pack::PackObject object = pack::finish(std::move(open), vault.keys, sealed->key);
  sealed->length = object.bytes.size();
  sealed->bytes = std::move(object.bytes);
  sealed->entries = std::move(object.entries);
  return sealed;
}

// A pack is never stored again under a name that a collector may have
// condemned: a delete of that name, given up after its time limit or made
// just before a suspend, may still land at any later time and would take
// the new copy with it. A collector condemns a pack that nothing names only
// once it stayed so for `grace` on its own clock after it first saw it, so a
// name whose first put began less than the refresh limit ago (on the boot
// clock, which counts a suspend) and that no marker holds is still the
// writer's alone; any other is doubtful. Before its index segment names it,
// a doubtful pack's chunks go under a new name (`batch.pack` is replaced);
// once the segment may be in the vault its key would name the old pack for
// every collector that deletes it, so the batch is given up instead and its
// files captured again.
Attempt keep_pack_name(UploadContext& cx, Batch& batch, Progress& progress, Reported& reported, bool& fresh) {
  fresh = false;
  std::optional<std::chrono::milliseconds> limit;
  {
    std::lock_guard lock(cx.shared->mu);
    limit = cx.shared->state.refresh_limit;
  }
  bool doubtful = limit && cx.clock->boot_now() - progress.first_put > *limit;
  if (!doubtful) {
    Attempt a = ask_marked(cx, batch.pack->name, doubtful);
    if (a.outcome != Outcome::Stored) return a;
  }
  if (!doubtful) return {};
  if (progress.indexed) return {Outcome::NotAlive, std::nullopt};
  batch.pack = renamed(*cx.vault, *batch.pack);
  progress.first_put = cx.clock->boot_now();
  progress.stored = false;
  fresh = true;
  return put_pack(cx, batch.pack, reported);
}

// After the segments that name it, before the batch counts as stored: no
// marker may hold the pack, and then the pack must be there; a pack that a
// deleting marker holds, or that went, gives the batch up (its files are
// captured again under a new pack), never stored again under its name. One
// device collects at a time, and a collector deletes a pack only once its
// deleting marker landed and it read the condemned marker again after
// that, and removes the markers only once the pack is gone; so a pack still
// there after both markers were found absent is not about to go, and every
// later collection sees the segments. A pack still condemned is looked at
// again until Vault::kCollectorHold has passed since it was named (since
// its batch's journal segment landed, for a batch with versions): every
// collection that began before then has ended its hold, so it made no
// delete it had not announced by a deleting marker, and any later one sees
// the name (the versions); the condemned marker alone no longer matters.
Attempt confirm_pack(UploadContext& cx, const std::shared_ptr<const pack::SealedPack>& pack, Reported& reported,
                     UploadClock::BootInstant named_at) {
  auto vault = cx.vault;
  while (true) {
    bool marked = false, deleting = false, there = false;
    Attempt a = ask(cx, [vault, pack] { return vault->is_condemned(pack->name); }, marked);
    if (a.outcome != Outcome::Stored) return a;
    a = ask(cx, [vault, pack] { return vault->is_being_deleted(pack->name); }, deleting);
    if (a.outcome != Outcome::Stored) return a;
    if (deleting) return {Outcome::NotAlive, std::nullopt};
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
    return {Outcome::NotAlive, std::nullopt};
  }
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
Attempt store_once(UploadContext& cx, Batch& batch, Reported& reported, std::shared_ptr<EarlyPut> early,
                   Progress& progress) {
  Attempt a = format_step(cx);
  if (a.outcome != Outcome::Stored) return a;
  a = alive_step(cx, batch);
  if (a.outcome != Outcome::Stored) return a;
  auto vault = cx.vault;
  if (batch.pack) {
    std::shared_ptr<StagedPut> staged;
    bool fresh = false;
    if (early) {
      progress.put = true;
      progress.first_put = early->started_at;
      a = bounded<void>(
          cx,
          [early]() -> Result<void> {
            std::unique_lock lock(early->mu);
            early->done.wait(lock, [&] { return early->result.has_value(); });
            return *early->result;
          },
          batch.pack->bytes.size(), nullptr, &reported, early->first);
      if (a.outcome != Outcome::Stored) return a;
      std::lock_guard lock(early->mu);
      staged = early->index;
    } else if (progress.put) {
      // A retry puts the name again only while it is still the writer's alone.
      a = keep_pack_name(cx, batch, progress, reported, fresh);
      if (a.outcome == Outcome::Stored && !fresh && !progress.stored) a = put_pack(cx, batch.pack, reported);
      if (a.outcome != Outcome::Stored) return a;
    } else {
      progress.put = true;
      progress.first_put = cx.clock->boot_now();
      a = put_pack(cx, batch.pack, reported);
      if (a.outcome != Outcome::Stored) return a;
    }
    // The computer may have slept, or a collector condemned the pack, while
    // it was stored.
    if (!fresh) {
      a = keep_pack_name(cx, batch, progress, reported, fresh);
      if (a.outcome != Outcome::Stored) return a;
    }
    progress.stored = true;
    // A segment staged for the old name never appears.
    if (fresh) staged.reset();
    auto pack = batch.pack;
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
    progress.journal_at = cx.clock->boot_now();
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
  // A pack whose device's journal stood still for long is judged without
  // waiting for it: the wait counts from when the versions became visible.
  if (batch.pack) return confirm_pack(cx, batch.pack, reported, batch.journal ? progress.journal_at : progress.named_at);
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
