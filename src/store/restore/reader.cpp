#include "store/restore/reader.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/spare_buffers.h"
#include "platform/cores.h"
#include "platform/host.h"
#include "platform/thread_name.h"
#include "store/crypto/seal.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"

namespace kr::store::restore {

std::shared_ptr<const Bytes> PackCache::find(std::string_view pack) const {
  for (const auto& [name, object] : packs_)
    if (name == pack) return object;
  return nullptr;
}

void PackCache::insert(std::string pack, std::shared_ptr<const Bytes> object) {
  std::erase_if(packs_, [&](const auto& p) { return p.first == pack; });
  if (packs_.size() >= kPackCacheSize) packs_.pop_front();
  packs_.emplace_back(std::move(pack), std::move(object));
}

namespace {

// One whole pack being downloaded (or already there); whoever needs it
// waits for it.
struct Download {
  Reader::Plan plan;  // of the chunk that asked first
  bool done = false;
  Result<std::shared_ptr<const Bytes>> object = nullptr;
  std::exception_ptr fault;  // what the download threw instead
};

}  // namespace

struct ChunkRun::Slot {
  Reader::Plan plan;
  // The whole pack, taken when the slot is queued: a worker never asks for
  // it again, however the cache turns over meanwhile.
  std::shared_ptr<Download> pack;
  bool taken = false;                                // a worker has it
  std::optional<Result<crypto::PlainChunk>> result;  // set when done
  std::exception_ptr fault;                          // what the worker threw instead
};

// What the reader's workers share with the caller, behind one mutex. Whole
// packs are downloaded on one thread of their own (asked for as soon as a
// chunk of theirs is planned), so that their large buffers come from one
// heap and are reused there instead of piling up in every worker's.
struct Reader::Shared {
  explicit Shared(const Vault& vault, PackCache cache) : vault(vault), cache(std::move(cache)) {}

  const Vault& vault;
  // Whole packs' buffers, kept for the next downloads once their pack is
  // let go; shared with the packs, which may outlive the reader.
  std::shared_ptr<SpareBuffers<Bytes>> spares =
      std::make_shared<SpareBuffers<Bytes>>(pack::kPackReserve, 2, platform::prefer_huge_pages);
  std::mutex mu;
  std::condition_variable downloaded;  // a whole pack's download ended
  std::condition_variable work;        // a job arrived, or quitting
  std::condition_variable done;        // a job ended
  PackCache cache;
  uint64_t fetched = 0;
  std::unordered_map<std::string, std::shared_ptr<Download>> downloading;
  std::deque<std::shared_ptr<Download>> downloads;
  std::deque<std::shared_ptr<ChunkRun::Slot>> jobs;
  size_t workers = 0;   // 0 until decided
  size_t fetchers = 0;  // threads that read ahead; 0: reads happen on the caller's thread
  std::vector<std::thread> threads;  // the download thread, then the fetchers
  std::condition_variable download_work;  // a download arrived, or quitting
  bool quit = false;

  void start();
  void stop();
  void run();
  void download_loop();
  // The pack's download under way, or a new one for the download thread
  // (with the lock held).
  std::shared_ptr<Download> ask_download(const Plan& p);
  // The pack from the cache as a finished download, the one under way, or
  // a new one (with the lock held).
  std::shared_ptr<Download> pack_for(const Plan& p);
  // Downloads the pack with the lock released, then stores the result.
  void download(std::unique_lock<std::mutex>& lock, Download& d);
  // The whole packs asked for and not started are not downloaded: whoever
  // waits for one gets Stopped (with the lock held).
  void drop_queued_downloads();
};

Reader::Reader(const Vault& vault, const ChunkLocator& locator, PackCache cache)
    : shared_(std::make_unique<Shared>(vault, std::move(cache))), vault_(&vault), locator_(&locator) {}

Reader::Reader(const Vault& vault, const ChunkLocator& locator, const std::vector<const FileVersion*>& versions)
    : Reader(with_plan(vault, locator, versions, PackCache{})) {}

Reader::Reader(Reader&&) noexcept = default;

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->stop();
    shared_ = std::move(other.shared_);
    vault_ = other.vault_;
    locator_ = other.locator_;
    wanted_ = std::move(other.wanted_);
  }
  return *this;
}

Reader::~Reader() {
  if (shared_) shared_->stop();
}

void Reader::Shared::stop() {
  {
    std::lock_guard lock(mu);
    quit = true;
  }
  work.notify_all();
  download_work.notify_all();
  for (std::thread& t : threads) t.join();
  threads.clear();
}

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

PackCache Reader::into_parts() && {
  std::lock_guard lock(shared_->mu);
  return std::move(shared_->cache);
}

uint64_t Reader::fetched() const {
  std::lock_guard lock(shared_->mu);
  return shared_->fetched;
}

void Reader::set_workers(size_t workers) {
  std::lock_guard lock(shared_->mu);
  if (shared_->threads.empty()) shared_->workers = std::max<size_t>(workers, 1);
}

namespace {

Error short_pack(const std::string& key) { return Error::corrupt(key + " is shorter than its index says"); }

bool holds(const Bytes& object, uint64_t offset, uint64_t end) { return end >= offset && end <= object.size(); }

// A sealed chunk, and what keeps its bytes alive (its whole pack, or the range).
struct Sealed {
  std::shared_ptr<const Bytes> object;
  std::span<const uint8_t> bytes;
};

Result<Sealed> slice(const Reader::Plan& p, std::shared_ptr<const Bytes> object) {
  if (!holds(*object, p.offset, p.offset + p.len)) return std::unexpected(short_pack(p.key));
  std::span<const uint8_t> bytes = std::span(*object).subspan(p.offset, p.len);
  return Sealed{std::move(object), bytes};
}

// The chunk's bytes from its whole pack once the download is done.
Result<Sealed> from_download(std::unique_lock<std::mutex>& lock, Reader::Shared& s, const Reader::Plan& p,
                             const std::shared_ptr<Download>& d) {
  s.downloaded.wait(lock, [&] { return d->done; });
  if (d->fault) std::rethrow_exception(d->fault);
  if (!d->object) return std::unexpected(d->object.error());
  std::shared_ptr<const Bytes> object = *d->object;
  lock.unlock();
  return slice(p, std::move(object));
}

// From the pack the slot took, the cache, a whole pack's download (one at a
// time per pack: whoever comes second waits for it) or a range read. Safe on
// any thread; without `pack` a whole pack nobody is downloading is
// downloaded here.
Result<Sealed> fetch_sealed(Reader::Shared& s, const Reader::Plan& p, const std::shared_ptr<Download>& pack) {
  std::unique_lock lock(s.mu);
  if (pack) return from_download(lock, s, p, pack);
  if (auto cached = s.cache.find(p.pack)) {
    lock.unlock();
    return slice(p, std::move(cached));
  }
  if (p.whole) {
    std::shared_ptr<Download> d;
    if (auto it = s.downloading.find(p.pack); it != s.downloading.end()) {
      d = it->second;
    } else {
      d = std::make_shared<Download>();
      d->plan = p;
      s.downloading.emplace(p.pack, d);
      s.download(lock, *d);
    }
    return from_download(lock, s, p, d);
  }
  s.fetched += p.len;
  lock.unlock();
  auto range = s.vault.storage->get_range(p.key, p.offset, p.len);
  if (!range) {
    if (range.error().is_short_read()) return std::unexpected(short_pack(p.key));
    return std::unexpected(std::move(range.error()));
  }
  if (range->size() != p.len) return std::unexpected(short_pack(p.key));
  auto object = std::make_shared<const Bytes>(std::move(*range));
  return Sealed{object, std::span(*object)};
}

Result<crypto::PlainChunk> fetch_plain(Reader::Shared& s, const Reader::Plan& p,
                                       const std::shared_ptr<Download>& pack) {
  // Reused by every chunk this thread opens.
  thread_local UninitBytes scratch;
  Sealed sealed = KR_TRY(fetch_sealed(s, p, pack));
  return crypto::open_chunk_plain(s.vault.keys, p.id, sealed.bytes, scratch);
}

}  // namespace

std::shared_ptr<Download> Reader::Shared::ask_download(const Plan& p) {
  auto d = std::make_shared<Download>();
  d->plan = p;
  downloading.emplace(p.pack, d);
  downloads.push_back(d);
  download_work.notify_one();
  return d;
}

std::shared_ptr<Download> Reader::Shared::pack_for(const Plan& p) {
  if (auto cached = cache.find(p.pack)) {
    auto d = std::make_shared<Download>();
    d->plan = p;
    d->done = true;
    d->object = std::move(cached);
    return d;
  }
  if (auto it = downloading.find(p.pack); it != downloading.end()) return it->second;
  return ask_download(p);
}

void Reader::Shared::download(std::unique_lock<std::mutex>& lock, Download& d) {
  lock.unlock();
  Bytes buffer = spares->take();
  Result<void> got;
  std::exception_ptr fault;
  try {
    got = vault.storage->get_into(d.plan.key, buffer);
  } catch (...) {
    // Thrown again where the pack is waited for.
    fault = std::current_exception();
    got = std::unexpected(Error::stopped());
  }
  lock.lock();
  d.fault = fault;
  if (got) {
    fetched += buffer.size();
    std::shared_ptr<const Bytes> object(new Bytes(std::move(buffer)), [spares = spares](const Bytes* b) {
      spares->give(std::move(*const_cast<Bytes*>(b)));
      delete b;
    });
    // A pack shorter than its index says is not kept.
    if (holds(*object, d.plan.offset, d.plan.offset + d.plan.len)) cache.insert(d.plan.pack, object);
    d.object = std::move(object);
  } else {
    spares->give(std::move(buffer));
    d.object = std::unexpected(std::move(got.error()));
  }
  d.done = true;
  if (auto it = downloading.find(d.plan.pack); it != downloading.end() && it->second.get() == &d) downloading.erase(it);
  downloaded.notify_all();
}

void Reader::Shared::start() {
  if (workers == 0) workers = std::min(platform::usable_cores(), kMaxReadWorkers);
  if (workers <= 1 || !threads.empty()) return;
  try {
    threads.emplace_back([this] {
      platform::set_thread_name("download");
      download_loop();
    });
  } catch (const std::system_error&) {
    workers = 1;
    return;
  }
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([this] {
        platform::set_thread_name("fetch");
        run();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  fetchers = threads.size() - 1;
}

void Reader::Shared::download_loop() {
  std::unique_lock lock(mu);
  for (;;) {
    download_work.wait(lock, [&] { return quit || !downloads.empty(); });
    if (quit) break;
    std::shared_ptr<Download> d = std::move(downloads.front());
    downloads.pop_front();
    download(lock, *d);
  }
  // Nobody waits for what is left: the runs that asked have ended.
  drop_queued_downloads();
}

void Reader::Shared::drop_queued_downloads() {
  for (auto& d : downloads) {
    d->object = std::unexpected(Error::stopped());
    d->done = true;
    if (auto it = downloading.find(d->plan.pack); it != downloading.end() && it->second == d) downloading.erase(it);
  }
  downloads.clear();
  downloaded.notify_all();
}

void Reader::Shared::run() {
  std::unique_lock lock(mu);
  for (;;) {
    work.wait(lock, [&] { return quit || !jobs.empty(); });
    if (jobs.empty()) return;
    std::shared_ptr<ChunkRun::Slot> slot = std::move(jobs.front());
    jobs.pop_front();
    slot->taken = true;
    lock.unlock();
    std::optional<Result<crypto::PlainChunk>> r;
    std::exception_ptr fault;
    try {
      r.emplace(fetch_plain(*this, slot->plan, slot->pack));
    } catch (...) {
      // Thrown again on the caller's thread, where faults are handled.
      fault = std::current_exception();
      r.emplace(std::unexpected(Error::io(std::make_error_code(std::errc::io_error), "reading a chunk")));
    }
    lock.lock();
    slot->result = std::move(r);
    slot->fault = fault;
    slot->pack.reset();  // the opened chunk no longer needs its pack
    done.notify_all();
  }
}

void Reader::unplan(std::span<const ChunkId> ids) {
  for (const ChunkId& id : ids) {
    std::optional<ChunkPlace> place = locator_->locate(id);
    if (!place) continue;
    auto it = wanted_.find(place->pack);
    if (it != wanted_.end()) it->second -= std::min<uint64_t>(it->second, place->len);
  }
}

Result<Reader::Plan> Reader::plan(const ChunkId& id) const {
  std::optional<ChunkPlace> place = locator_->locate(id);
  if (!place) return std::unexpected(Error::corrupt("chunk " + id.hex() + " is not in any index"));
  Plan p;
  p.id = id;
  p.pack = std::string(place->pack);
  p.key = pack::key(place->pack);
  p.offset = place->offset;
  p.len = place->len;
  std::optional<PackInfo> info = locator_->pack_info(place->pack);
  uint64_t wanted = 0;
  if (auto it = wanted_.find(place->pack); it != wanted_.end()) wanted = it->second;
  p.whole = info && info->len / 2 + info->len % 2 <= wanted;
  return p;
}

Result<crypto::PlainChunk> Reader::from_elsewhere(const ChunkId& id, Result<crypto::PlainChunk> first) const {
  // Its pack went (an index segment may name a pack that is gone: its writer
  // was killed before it checked it), or its copy there does not open (a
  // damaged byte): another pack may hold an intact copy.
  auto worth_another = [](const Error& e) { return e == Error::Kind::NotFound || e == Error::Kind::Corrupt; };
  if (first || !worth_another(first.error())) return first;
  for (const ChunkPlace& place : locator_->elsewhere(id)) {
    Plan p{id, std::string(place.pack), pack::key(place.pack), place.offset, place.len, false};
    auto r = fetch_plain(*shared_, p, nullptr);
    if (r || !worth_another(r.error())) return r;
  }
  return first;
}

Result<Bytes> read_chunk(Reader& reader, const ChunkId& id) {
  Reader::Plan p = KR_TRY(reader.plan(id));
  Result<Sealed> sealed = fetch_sealed(*reader.shared_, p, nullptr);
  Error failed = sealed ? Error::corrupt("") : std::move(sealed.error());
  if (sealed) {
    Result<Bytes> opened = crypto::open_chunk(reader.vault_->keys, id, sealed->bytes);
    if (opened || opened.error() != Error::Kind::Corrupt) return opened;
    failed = std::move(opened.error());
  }
  crypto::PlainChunk plain = KR_TRY(reader.from_elsewhere(id, std::unexpected(std::move(failed))));
  std::span<const uint8_t> bytes = plain.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

ChunkRun::ChunkRun(Reader& reader, const std::vector<ChunkId>& ids) : reader_(reader), ids_(ids) {
  if (ids.size() < 2) return;
  Reader::Shared& s = *reader.shared_;
  std::lock_guard lock(s.mu);
  s.start();
  if (s.fetchers > 0) depth_ = s.fetchers + std::max<size_t>(s.fetchers, 2);
}

ChunkRun::~ChunkRun() {
  if (ahead_.empty()) return;
  Reader::Shared& s = *reader_.shared_;
  std::unique_lock lock(s.mu);
  // Chunks nobody has started are dropped; those being read are waited for.
  std::erase_if(s.jobs, [&](const auto& slot) { return std::find(ahead_.begin(), ahead_.end(), slot) != ahead_.end(); });
  s.done.wait(lock, [&] {
    return std::all_of(ahead_.begin(), ahead_.end(), [](const auto& slot) { return !slot->taken || slot->result; });
  });
}

void ChunkRun::fill() {
  Reader::Shared& s = *reader_.shared_;
  // Topped up once half the lead is taken, with one wake-up for the lot: on
  // a busy machine each wake-up can hand the woken worker this thread's
  // processor, and a wake-up per chunk made the caller wait its turn again
  // for every chunk.
  if (held_) return;
  if (ahead_.size() > depth_ / 2) return scout();
  bool queued = false;
  while (ahead_.size() < depth_ && queued_ < ids_.size()) {
    auto slot = std::make_shared<Slot>();
    Result<Reader::Plan> p = reader_.plan(ids_[queued_++]);
    if (!p) {
      slot->result.emplace(std::unexpected(std::move(p.error())));
    } else {
      slot->plan = std::move(*p);
      std::lock_guard lock(s.mu);
      // A whole pack starts downloading as soon as one of its chunks is due,
      // unless it was started ahead.
      if (slot->plan.whole)
        slot->pack = scout_ && scout_->plan.pack == slot->plan.pack ? scout_->pack : s.pack_for(slot->plan);
      s.jobs.push_back(slot);
      queued = true;
    }
    ahead_.push_back(std::move(slot));
  }
  if (queued) s.work.notify_all();
  scout();
}

void ChunkRun::scout() {
  // How far past the queue a pack is looked for: the plans are cheap, and
  // nothing is fetched but the one pack.
  constexpr size_t kScoutIds = 512;
  if (depth_ <= 1) return;
  if (scout_) {
    if (queued_ <= scout_at_) return;
    scout_.reset();
  }
  Reader::Shared& s = *reader_.shared_;
  const size_t limit = std::min(ids_.size(), queued_ + kScoutIds);
  for (scouted_ = std::max(scouted_, queued_); scouted_ < limit; ++scouted_) {
    Result<Reader::Plan> p = reader_.plan(ids_[scouted_]);
    if (!p || !p->whole) continue;
    std::lock_guard lock(s.mu);
    if (s.cache.find(p->pack) || s.downloading.contains(p->pack)) continue;
    scout_ = std::make_shared<Slot>();
    scout_->plan = std::move(*p);
    scout_->pack = s.ask_download(scout_->plan);
    scout_at_ = scouted_++;
    return;
  }
}

void ChunkRun::skip_to(size_t pos) {
  pos = std::min(pos, ids_.size());
  if (pos <= position()) return;
  size_t n = pos - position();
  if (!ahead_.empty()) {
    Reader::Shared& s = *reader_.shared_;
    std::lock_guard lock(s.mu);
    for (; n > 0 && !ahead_.empty(); --n) {
      // One being read finishes on its own; its result is dropped.
      std::erase(s.jobs, ahead_.front());
      ahead_.pop_front();
    }
  }
  queued_ += n;
}

void ChunkRun::hold() {
  if (held_) return;
  held_ = true;
  scout_.reset();
  std::lock_guard lock(reader_.shared_->mu);
  reader_.shared_->drop_queued_downloads();
  // A chunk of a whole pack stays: its pack is on its way (its download is
  // waited for anyway) or was just dropped, which it reports at once.
  std::erase_if(reader_.shared_->jobs, [&](const auto& slot) {
    return !slot->pack && std::find(ahead_.begin(), ahead_.end(), slot) != ahead_.end();
  });
}

bool ChunkRun::started() const {
  Reader::Shared& s = *reader_.shared_;
  if (ahead_.empty()) {
    // Past the queue: a chunk whose whole pack is here or on its way.
    if (queued_ >= ids_.size()) return false;
    Result<Reader::Plan> p = reader_.plan(ids_[queued_]);
    std::lock_guard lock(s.mu);
    return p && p->whole && (s.cache.find(p->pack) || s.downloading.contains(p->pack));
  }
  std::lock_guard lock(s.mu);
  const Slot& front = *ahead_.front();
  return front.taken || front.result.has_value() || front.pack;
}

Result<crypto::PlainChunk> ChunkRun::next() {
  Reader::Shared& s = *reader_.shared_;
  if (depth_ <= 1 || (held_ && ahead_.empty())) {
    Reader::Plan p = KR_TRY(reader_.plan(ids_[queued_++]));
    return reader_.from_elsewhere(p.id, fetch_plain(s, p, nullptr));
  }
  fill();
  std::shared_ptr<Slot> slot = std::move(ahead_.front());
  ahead_.pop_front();
  {
    std::unique_lock lock(s.mu);
    s.done.wait(lock, [&] { return slot->result.has_value(); });
  }
  if (slot->fault) std::rethrow_exception(slot->fault);
  fill();
  return reader_.from_elsewhere(slot->plan.id, std::move(*slot->result));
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
