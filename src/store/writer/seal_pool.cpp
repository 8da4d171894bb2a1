#include "store/writer/seal_pool.h"

#include <algorithm>
#include <system_error>

#include "common/error.h"
#include "platform/cores.h"
#include "platform/thread_name.h"

namespace kr::store {

namespace {

constexpr size_t kInFlightBytes = 32u << 20;
constexpr size_t kHeldBytes = 16u << 20;

}  // namespace

size_t default_seal_workers() { return std::min(platform::usable_cores(), kMaxSealWorkers); }

std::unique_ptr<SealPool::Building> SealPool::fresh() {
  auto b = std::make_unique<Building>();
  b->pack.bytes = spares_->take();
  return b;
}

SealPool::SealPool(const crypto::VaultKeys& keys, size_t workers) : keys_(keys), open_(fresh()) {
  if (crypto::chunk_envelope_bound(chunk::max_size) > kPackReserve - kPackTarget) fatal("room for a pack's last chunk");
  if (workers <= 1) return;
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] {
        platform::set_thread_name("seal");
        run();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
}

SealPool::~SealPool() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::shared_ptr<const Bytes> SealPool::hold(Bytes content) {
  const size_t n = content.size();
  {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return held_bytes_ == 0 || held_bytes_ + n <= kHeldBytes; });
    held_bytes_ += n;
  }
  // Declared before the queue, the lock and the signal outlive every job.
  return std::shared_ptr<const Bytes>(new Bytes(std::move(content)), [this, n](const Bytes* b) {
    delete b;
    {
      std::lock_guard lock(mu_);
      held_bytes_ -= n;
    }
    released_.notify_all();
  });
}

void SealPool::check() {
  std::lock_guard lock(mu_);
  if (fault_) std::rethrow_exception(fault_);
}

void SealPool::submit(const ChunkId& id, std::span<const uint8_t> plain, std::shared_ptr<const void> keep) {
  if (threads_.empty()) {
    // Compressed straight into the pack's free space, sealed where it lies.
    pack::OpenPack& p = open_->pack;
    const size_t offset = p.bytes.size();
    p.bytes.resize(offset + crypto::chunk_envelope_bound(plain.size()));
    std::span<uint8_t> space = std::span(p.bytes).subspan(offset);
    crypto::ChunkBody body = crypto::compress_chunk(plain, space);
    crypto::seal_chunk_body(keys_, id, plain, body, space, space);
    p.bytes.resize(offset + body.sealed_len());
    std::lock_guard lock(mu_);
    record(id, offset, body.sealed_len());
    return;
  }
  // The next pack's buffer comes from the caller's thread: a buffer made on a
  // worker would return to that worker's heap when freed and stay there.
  std::unique_ptr<Building> spare;
  {
    std::lock_guard lock(mu_);
    if (!spare_) spare = fresh();
  }
  std::unique_lock lock(mu_);
  if (spare) spare_ = std::move(spare);
  // At least one job may always wait, however large.
  done_.wait(lock, [&] {
    return in_flight_ == 0 ||
           (in_flight_ < 2 * threads_.size() && in_flight_bytes_ + plain.size() <= kInFlightBytes);
  });
  ++in_flight_;
  in_flight_bytes_ += plain.size();
  queue_.push_back(Job{id, plain, std::move(keep), next_ticket_++});
  wake_.notify_one();
}

SealPool::Place SealPool::place(const ChunkId& id, size_t sealed_len) {
  Building* b = open_.get();
  pack::OpenPack& p = b->pack;
  const size_t offset = p.bytes.size();
  // Growing must not move the buffer: other workers are sealing into it.
  if (offset + sealed_len > p.bytes.capacity()) fatal("room for a chunk in its pack");
  p.bytes.resize(offset + sealed_len);
  ++b->unsealed;
  ++placing_;
  record(id, offset, sealed_len);
  return Place{b, p.bytes.data() + offset};
}

void SealPool::record(const ChunkId& id, size_t offset, size_t sealed_len) {
  pack::OpenPack& p = open_->pack;
  if (sealed_len > UINT32_MAX) fatal("a sealed chunk fits a pack entry");
  p.entries.push_back(pack::Entry{id, offset, static_cast<uint32_t>(sealed_len)});
  sealed_ += sealed_len;
  if (p.bytes.size() >= kPackTarget) {
    full_.push_back(std::move(open_));
    open_ = spare_ ? std::move(spare_) : fresh();
  }
}

void SealPool::run() {
  platform::SmallPageBytes scratch;
  std::unique_lock lock(mu_);
  auto work_or_quit = [&] { return quit_ || !queue_.empty(); };
  for (;;) {
    // A worker idle for a while gives its scratch back: an idle folder holds
    // none of it.
    if (!wake_.wait_for(lock, kScratchKeptIdle, work_or_quit)) {
      lock.unlock();
      platform::SmallPageBytes().swap(scratch);
      lock.lock();
      wake_.wait(lock, work_or_quit);
    }
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work(job, scratch);
    job.keep = {};
    lock.lock();
    --in_flight_;
    in_flight_bytes_ -= job.plain.size();
    done_.notify_all();
  }
}

void SealPool::work(Job& job, platform::SmallPageBytes& scratch) {
  crypto::ChunkBody body;
  std::exception_ptr fault;
  try {
    // Mapped once with room for the largest chunk: grown in the heap, it was
    // copied at every larger chunk and left freed room behind.
    if (scratch.capacity() == 0) scratch.reserve(crypto::chunk_envelope_bound(chunk::max_size));
    size_t room = crypto::chunk_envelope_bound(job.plain.size());
    if (scratch.size() < room) scratch.resize(room);
    body = crypto::compress_chunk(job.plain, scratch);
  } catch (...) {
    fault = std::current_exception();
  }
  Place at{nullptr, nullptr};
  {
    std::unique_lock lock(mu_);
    turn_.wait(lock, [&] { return placing_ == job.ticket; });
    if (fault) {
      // Later chunks still get their turn; the runner learns of the fault.
      if (!fault_) fault_ = fault;
      ++placing_;
      turn_.notify_all();
      return;
    }
    at = place(job.id, body.sealed_len());
    turn_.notify_all();
  }
  try {
    std::span<uint8_t> out(at.out, body.sealed_len());
    crypto::seal_chunk_body(keys_, job.id, job.plain, body, scratch, out);
  } catch (...) {
    fault = std::current_exception();
  }
  std::lock_guard lock(mu_);
  if (fault && !fault_) fault_ = fault;
  --at.building->unsealed;
}

std::vector<pack::OpenPack> SealPool::take_full() {
  std::vector<pack::OpenPack> out;
  std::lock_guard lock(mu_);
  if (fault_) return out;
  while (!full_.empty() && full_.front()->unsealed == 0) {
    out.push_back(std::move(full_.front()->pack));
    full_.pop_front();
  }
  return out;
}

void SealPool::drain() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return in_flight_ == 0; });
}

uint64_t SealPool::wait_idle() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return in_flight_ == 0; });
  if (fault_) std::rethrow_exception(fault_);
  return std::exchange(sealed_, 0);
}

pack::OpenPack SealPool::take_open() {
  pack::OpenPack p = std::move(open_->pack);
  open_ = fresh();
  return p;
}

}  // namespace kr::store
