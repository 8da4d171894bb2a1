/*
 * Runs a small job queue whose lanes turn contents into temporary files while the caller goes on.
 * submit stores a job under its key and queues the key, run pops it and passes the job to write,
 * and take waits on done_ until the job has settled, then moves its result out. mu_ guards the
 * shared maps, queue and counters, but a job in state Writing is read by its lane without the
 * lock.
 */
#include "engine/sync/write_ahead.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/dir.h"
#include "platform/out_file.h"
#include "store/restore/restore.h"

namespace kr::engine::sync {

namespace {

// Empty parts are skipped: "a//b/" gives a and b, and "" gives no parts, which means the root.
std::vector<std::string> folder_parts(std::string_view folder) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    if (slash > start) parts.emplace_back(folder.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

WriteAhead::WriteAhead(std::string root) : root_(std::move(root)) {
  try {
    // If a thread cannot be started, the lanes already running carry on; with none at all, submit
    // settles each job itself.
    for (size_t i = 0; i < kLanes; ++i) lanes_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
  }
}

void WriteAhead::finish() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  // Once joined, no lane holds a job, so the rest runs without the lock. Jobs still queued are
  // dropped unwritten.
  for (std::thread& t : lanes_) t.join();
  lanes_.clear();
  for (auto& [key, job] : jobs_)
    if (job.state == State::Written) (void)platform::remove_at(job.dir->dir(), job.tmp);
  jobs_.clear();
  folders_.clear();
  queue_.clear();
  held_ = 0;
}

void WriteAhead::submit(const void* key, std::string folder, store::Bytes content, int64_t modified_ns,
                        std::optional<blake3::Digest> want) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    held_ += content.size();
    Job& job = jobs_[key];
    job = Job{std::move(folder), std::move(content), modified_ns, want, State::Queued, false, {}, {}};
    if (lanes_.empty()) {
      job.state = want && blake3::hash(job.content) != *want ? State::Unmatched : State::Unwritten;
      return;
    }
    queue_.push_back(key);
    // Seven queued contents leave an idle lane asleep; a busy lane needs no wake-up, as it looks
    // at the queue again after its job.
    wake = idle_ > 0 && queue_.size() >= kWakeBatch;
  }
  if (wake) wake_.notify_one();
}

void WriteAhead::folders_made() {
  {
    std::lock_guard lock(mu_);
    // Without lanes a requeued job would never settle, and take would wait for ever.
    if (lanes_.empty()) return;
    for (auto& [key, job] : jobs_) {
      if (job.state != State::Unwritten || !job.no_folder) continue;
      job.state = State::Queued;
      queue_.push_back(key);
    }
  }
  wake_.notify_all();
}

std::vector<std::string> WriteAhead::take_made() {
  std::lock_guard lock(mu_);
  return std::exchange(made_, {});
}

size_t WriteAhead::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::optional<WriteAhead::Ready> WriteAhead::take(const void* key, std::string_view folder) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.folder != folder) return std::nullopt;
  // Its lane may not have been woken yet.
  if (it->second.state == State::Queued && idle_ > 0) wake_.notify_all();
  // Lanes neither insert nor erase jobs, so the iterator stays valid while the wait releases the
  // lock. A submit from another thread could rehash the map, so none may run meanwhile.
  done_.wait(lock, [&] {
    State s = it->second.state;
    return s == State::Written || s == State::Unwritten || s == State::Unmatched;
  });
  Job job = std::move(it->second);
  jobs_.erase(it);
  // A written job's content is already emptied and uncounted, so this subtracts 0; a content
  // handed back leaves the count here.
  held_ -= job.content.size();
  if (job.state == State::Unmatched) return std::nullopt;
  Ready ready;
  ready.modified_ns = job.modified_ns;
  if (job.state == State::Written) {
    ready.tmp = std::move(job.tmp);
    ready.dir = std::move(job.dir);
  } else {
    ready.content = std::move(job.content);
  }
  return ready;
}

void WriteAhead::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!quit_ && queue_.empty()) {
      ++idle_;
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      --idle_;
    }
    if (quit_) return;
    const void* key = queue_.front();
    queue_.pop_front();
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.state != State::Queued) continue;
    Job& job = it->second;  // stays put: only take() erases, and it waits for this state to change
    job.state = State::Writing;
    lock.unlock();
    write(job);
    lock.lock();
    // The job is not touched after write returns: once its state has settled, take may already
    // have erased it.
    done_.notify_all();
  }
}

// On a lane, outside the lock: the job is this lane's until its state moves on.
void WriteAhead::write(Job& job) {
  if (job.want && blake3::hash(job.content) != *job.want) {
    std::lock_guard lock(mu_);
    held_ -= job.content.size();
    job.content = {};
    job.state = State::Unmatched;
    return;
  }
  State state = State::Unwritten;
  std::string tmp;
  std::error_code opened;
  std::shared_ptr<const KeptDir> dir = folder(job.folder, opened);
  if (dir) {
    tmp = std::filesystem::path(store::restore::temp_path("x")).filename().string();
    platform::OutFile out;
    std::error_code ec = platform::OutFile::create_new_at(dir->dir(), tmp, out);
    if (!ec) ec = out.write(job.content);
    if (!ec && job.modified_ns > 0) ec = out.set_modified_ns(job.modified_ns);
    if (!ec) ec = out.close();
    if (ec) {
      out = platform::OutFile();
      (void)platform::remove_at(dir->dir(), tmp);
    } else {
      state = State::Written;
    }
  }
  std::lock_guard lock(mu_);
  if (dir && !tmp.empty()) made_.push_back(tmp);
  job.no_folder = opened == std::errc::no_such_file_or_directory;
  if (state == State::Written) {
    job.tmp = std::move(tmp);
    job.dir = std::move(dir);
    held_ -= job.content.size();
    job.content = {};
  }
  job.state = state;
}

// The map holds weak pointers, so a handle lives only as long as a lane, a job or a Ready uses it;
// an expired entry is opened anew.
std::shared_ptr<const KeptDir> WriteAhead::folder(const std::string& name, std::error_code& ec) {
  {
    std::lock_guard lock(mu_);
    if (auto it = folders_.find(name); it != folders_.end()) {
      if (auto kept = it->second.lock()) return kept;
      folders_.erase(it);
    }
  }
  auto kept = std::make_shared<KeptDir>();
  // Opened outside the lock, so that other lanes are not held up. Two lanes may open the same
  // folder at once: the later handle takes the entry, the earlier stays with its holder.
  ec = KeptDir::open(lane_folders(), root_, folder_parts(name), *kept);
  if (ec) return nullptr;
  std::lock_guard lock(mu_);
  // Folders whose files were all placed hold nothing any more.
  if (folders_.size() >= 256) std::erase_if(folders_, [](const auto& f) { return f.second.expired(); });
  folders_[name] = kept;
  return kept;
}

}  // namespace kr::engine::sync
