#include "store/restore/restore.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/blake3.h"
#include "common/error.h"
#include "common/git_name.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "platform/host.h"
#include "platform/lease.h"
#include "platform/out_file.h"
#include "store/chunk/chunker.h"
#include "store/repo/vault.h"

namespace kr::store::restore {

namespace {

Error unsafe(std::string_view path) {
  std::string text = "refusing to write to unsafe path ";
  json::write_string(text, path);
  return Error::corrupt(std::move(text));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

Error git_name(std::string_view path) {
  std::string text = "refusing to write git's own database at ";
  json::write_string(text, path);
  return Error::corrupt(std::move(text));
}

std::string temp_name() { return ".~kr-" + to_hex(random_array<6>()) + ".tmp"; }

Error io_error(std::error_code ec, std::string_view what, std::string_view path) {
  return Error::from_io(ec).context(std::string(what) + " " + std::string(path));
}

Error hash_mismatch(const FileVersion& version) {
  return Error::corrupt(version.path + ": content doesn't match its recorded hash");
}

// Gives a complete file its recorded modification time and closes it.
Result<void> close_with_time(platform::OutFile& file, const FileVersion& version, std::string_view shown) {
  if (version.modified_ns > 0)
    if (auto ec = file.set_modified_ns(version.modified_ns))
      return std::unexpected(io_error(ec, "setting the time of", shown));
  if (auto ec = file.close()) return std::unexpected(io_error(ec, "writing", shown));
  return {};
}

}  // namespace

Result<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || is_separator(path.front())) return std::unexpected(unsafe(path));
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return std::unexpected(unsafe(path));
  std::vector<std::string> parts;
  bool first = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // A NUL would cut the name short at the file system.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::unexpected(unsafe(path));
    if (part == ".") {
      if (first) return std::unexpected(unsafe(path));
      continue;
    }
    if (is_git_name(part)) return std::unexpected(git_name(path));
    first = false;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::unexpected(unsafe(path));
  return parts;
}

Result<std::string> safe_path(std::string_view path) {
  KR_CHECK(safe_components(path));
  return std::string(path);
}

namespace {

// The open folder of a target below dest, and its file name.
struct Target {
  platform::Dir dir;
  std::string name;
  std::string shown;  // dest joined with the path, for errors
  std::string folder;  // the folders on the way below dest, '/'-joined
  bool made = false;  // a folder on the way was missing and is made now
};

// The folders on the way are opened name by name, never through a link, so
// nothing lands outside dest whatever the folder tree holds; missing ones
// are made.
Result<Target> open_target(const std::string& dest, std::string_view path) {
  std::vector<std::string> parts = KR_TRY(safe_components(path));
  Target t;
  t.name = std::move(parts.back());
  parts.pop_back();
  t.shown = (std::filesystem::path(dest) / std::string(path)).string();
  for (const std::string& p : parts) t.folder += p + "/";
  std::error_code ec = platform::open_dir_beneath(dest, parts, false, t.dir);
  if (ec == std::errc::no_such_file_or_directory) {
    t.made = true;
    ec = platform::open_dir_beneath(dest, parts, true, t.dir);
  }
  if (ec == std::errc::too_many_symbolic_link_levels) return std::unexpected(unsafe(path));
  if (ec) return std::unexpected(io_error(ec, "creating the folder of", t.shown));
  return t;
}

Result<void> rename_into_place(const Target& target, const std::string& tmp) {
  if (auto e = platform::rename_at(target.dir, tmp, target.name)) {
    platform::remove_at(target.dir, tmp);
    return std::unexpected(io_error(e, "writing", target.shown));
  }
  return {};
}

// Whether a version's failure says that no later version can do better: the
// storage fails, or the destination takes nothing more.
bool ends_run(const Error& e) {
  if (e.kind() == Error::Kind::Backend) return true;
  if (e.kind() != Error::Kind::Io) return false;
  std::error_code c = e.code();
  return c == std::errc::no_space_on_device || c == std::errc::read_only_file_system ||
         c == std::error_code(EDQUOT, std::generic_category());
}

}  // namespace

bool is_temp_name(std::string_view name) {
  constexpr std::string_view head = ".~kr-", tail = ".tmp";
  if (name.size() != head.size() + 12 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  for (char c : name.substr(head.size(), 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

uint64_t remove_temp_files(const platform::Dir& dir) {
  std::vector<std::string> names;
  if (platform::list_names_at(dir, names)) return 0;
  uint64_t removed = 0;
  for (const std::string& name : names) {
    if (!is_temp_name(name)) continue;
    platform::NameKind kind;
    if (platform::name_kind_at(dir, name, kind) || kind != platform::NameKind::File) continue;
    if (!platform::remove_at(dir, name)) ++removed;
  }
  return removed;
}

std::string temp_path(const std::string& target) {
  return std::filesystem::path(target).replace_filename(temp_name()).string();
}

namespace {

// An open file that reads are taken from; closed when dropped.
struct ReadFd {
  int fd = -1;
  ReadFd() = default;
  ReadFd(ReadFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ReadFd& operator=(ReadFd&&) = delete;
  ~ReadFd() {
    if (fd >= 0) platform::system_lease_fs().close(fd);
  }
};

// A regular file inside dir opened for reading (a link is not followed), or
// none.
std::optional<ReadFd> open_file(const platform::Dir& dir, const std::string& name) {
  ReadFd f;
  platform::NameInfo info;
  if (platform::open_read_at(dir, name, f.fd, info)) return std::nullopt;
  if (info.kind != platform::NameKind::File) return std::nullopt;
  return f;
}

// Cuts the file's content as the writer cuts content and names each chunk by
// keyed hash, in order, until `each` (offset, bytes, id) says no more. A read
// error ends the walk as its end would.
template <class Each>
void walk_chunks(int fd, const crypto::VaultKeys& keys, Each each) {
  uint64_t at = 0;
  chunk::StreamChunker cutter([&](std::span<uint8_t> into) -> std::expected<size_t, std::error_code> {
    auto n = platform::read_at(fd, at, into);
    if (n) at += *n;
    return n;
  });
  for (;;) {
    auto next = cutter.next();
    if (!next || !*next) return;
    if (!each((*next)->offset, std::span<const uint8_t>((*next)->bytes), crypto::chunk_id(keys, (*next)->bytes)))
      return;
  }
}

// Where a local file holds one chunk.
struct Held {
  size_t file = 0;
  uint64_t offset = 0;
  size_t len = 0;
};

std::string hex12(std::string_view text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return to_hex(blake3::hash(bytes)).substr(0, 12);
}

bool is_hex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string partial_name(std::string_view name, std::string_view version_hash) {
  std::string head(version_hash.substr(0, 12));
  if (!is_hex12(head)) head = hex12(version_hash);
  return ".~kr-" + hex12(name) + "-" + head + ".part";
}

bool is_partial_name(std::string_view file) {
  constexpr std::string_view head = ".~kr-", tail = ".part";
  if (file.size() != head.size() + 25 + tail.size() || !file.starts_with(head) || !file.ends_with(tail)) return false;
  std::string_view mid = file.substr(head.size(), 25);
  return is_hex12(mid.substr(0, 12)) && mid[12] == '-' && is_hex12(mid.substr(13));
}

bool is_partial_of(std::string_view file, std::string_view name) {
  return is_partial_name(file) && file.substr(5, 12) == hex12(name);
}

Result<void> write_version_at(Reader& reader, const FileVersion& version, const platform::Dir& dir,
                              const std::string& name, std::string_view shown, const WriteFrom& from) {
  const crypto::VaultKeys& keys = reader.vault().keys;
  const std::vector<ChunkId>& chunks = version.chunks;
  auto stopped = [&] { return from.stop && from.stop->load(); };
  // Stopped already: an earlier try's file stays as it is.
  if (stopped()) return std::unexpected(Error::stopped());
  blake3::Hasher hasher;
  size_t next = 0;  // the version's chunks the file holds already
  platform::OutFile file;
  bool opened = false;
  if (from.resume) {
    // An earlier try's file keeps the longest run of the version's first
    // chunks it proves to hold; the rest is cut off and written again.
    if (std::optional<ReadFd> before = open_file(dir, name)) {
      uint64_t kept = 0;
      walk_chunks(before->fd, keys, [&](uint64_t offset, std::span<const uint8_t> bytes, const ChunkId& id) {
        if (next >= chunks.size() || offset != kept || id != chunks[next]) return false;
        hasher.update(bytes);
        kept += bytes.size();
        ++next;
        return true;
      });
      before.reset();
      if (!platform::OutFile::continue_at(dir, name, kept, file)) {
        opened = true;
      } else {
        hasher = blake3::Hasher();
        next = 0;
        platform::remove_at(dir, name);
      }
    }
  }
  if (!opened)
    if (auto ec = platform::OutFile::create_new_at(dir, name, file)) return std::unexpected(io_error(ec, "writing", shown));
  // What went wrong on the way in keeps what was written and proven for a
  // resumable write; what went wrong here does not.
  auto fail = [&](Error e, bool fetching) -> Result<void> {
    file.close();
    if (!from.resume || !fetching) platform::remove_at(dir, name);
    return std::unexpected(std::move(e));
  };

  // The chunks still needed that the local files hold, by a first walk of
  // each; only those are looked for, one place each.
  std::vector<ReadFd> files;
  std::unordered_map<ChunkId, Held, ChunkIdHash> held;
  if (next < chunks.size() && !from.files.empty()) {
    std::unordered_map<ChunkId, bool, ChunkIdHash> needed;
    for (size_t i = next; i < chunks.size(); ++i) needed.emplace(chunks[i], true);
    for (const LocalFile& f : from.files) {
      std::optional<ReadFd> open = f.dir ? open_file(*f.dir, f.name) : std::nullopt;
      if (!open) continue;
      files.push_back(std::move(*open));
      walk_chunks(files.back().fd, keys, [&](uint64_t offset, std::span<const uint8_t> bytes, const ChunkId& id) {
        if (needed.contains(id)) held.try_emplace(id, Held{files.size() - 1, offset, bytes.size()});
        return !stopped();
      });
    }
  }
  if (stopped()) return fail(Error::stopped(), true);
  std::vector<ChunkId> missing, elsewhere(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(next));
  for (size_t i = next; i < chunks.size(); ++i)
    (held.contains(chunks[i]) ? elsewhere : missing).push_back(chunks[i]);
  reader.unplan(elsewhere);
  ChunkRun run(reader, missing);
  // A chunk whose read the storage or the link failed is asked for once more
  // before the try ends: a dropped connection costs that chunk, not the
  // chunks read ahead past it.
  auto again = [&](size_t i, Error first) -> Result<Bytes> {
    if (first.kind() != Error::Kind::Backend && first.kind() != Error::Kind::Io) return std::unexpected(std::move(first));
    return read_chunk(reader, chunks[i]);
  };
  Bytes local;
  for (size_t i = next; i < chunks.size(); ++i) {
    // Once stopped, nothing more is asked for, and what was read ahead
    // already (or is being read) is still written, so that the next try need
    // not fetch it again.
    if (stopped()) {
      run.hold();
      if (held.contains(chunks[i]) || !run.started()) return fail(Error::stopped(), true);
    }
    std::span<const uint8_t> bytes;
    crypto::PlainChunk plain;
    Bytes fetched;
    if (auto it = held.find(chunks[i]); it != held.end()) {
      // Checked again where it is taken: the local file may have changed
      // since it was walked.
      local.resize(it->second.len);
      auto got = platform::read_at(files[it->second.file].fd, it->second.offset, local);
      if (got && *got == local.size() && crypto::chunk_id(keys, local) == chunks[i]) {
        bytes = local;
      } else {
        Result<Bytes> r = read_chunk(reader, chunks[i]);
        if (!r) return fail(std::move(r.error()), true);
        fetched = std::move(*r);
        bytes = fetched;
      }
    } else if (Result<crypto::PlainChunk> r = run.next()) {
      plain = std::move(*r);
      bytes = plain.bytes();
    } else {
      Result<Bytes> second = again(i, std::move(r.error()));
      if (!second) return fail(std::move(second.error()), true);
      fetched = std::move(*second);
      bytes = fetched;
    }
    hasher.update(bytes);
    if (auto ec = file.write(bytes)) return fail(io_error(ec, "writing", shown), false);
  }
  if (to_hex(hasher.finalize()) != version.hash) return fail(hash_mismatch(version), false);
  if (auto r = close_with_time(file, version, shown); !r) return fail(std::move(r.error()), false);
  return {};
}

Result<void> write_version(Reader& reader, const FileVersion& version, const std::string& dest,
                           std::string_view rel) {
  Target target = KR_TRY(open_target(dest, rel));
  const std::string tmp = temp_name();
  KR_CHECK(write_version_at(reader, version, target.dir, tmp, target.shown));
  return rename_into_place(target, tmp);
}

Result<Bytes> read_version(Reader& reader, const FileVersion& version) {
  Bytes out;
  out.reserve(version.size);
  ChunkRun run(reader, version.chunks);
  for (size_t i = 0; i < version.chunks.size(); ++i) {
    crypto::PlainChunk plain = KR_TRY(run.next());
    out.insert(out.end(), plain.bytes().begin(), plain.bytes().end());
  }
  if (to_hex(blake3::hash(out)) != version.hash) return std::unexpected(hash_mismatch(version));
  return out;
}

namespace {

// Whether a file is at the path below dest already; false when anything on
// the way is missing or cannot be looked at (the restore itself then says).
bool present_beneath(const std::string& dest, std::string_view path) {
  auto parts = safe_components(path);
  if (!parts) return false;
  std::string name = std::move(parts->back());
  parts->pop_back();
  platform::Dir dir;
  if (platform::open_dir_beneath(dest, *parts, false, dir)) return false;
  platform::NameKind kind;
  return !platform::name_kind_at(dir, name, kind) && kind != platform::NameKind::Missing;
}

}  // namespace

namespace {

// A file being restored: its temporary name in the open folder of its
// target. Until it is renamed into place, dropping it closes and removes the
// temporary file, on whichever thread lets it go last.
struct Pending {
  size_t index = 0;  // of its version in the run's order
  const FileVersion* version = nullptr;
  Target target;
  std::string tmp;
  platform::OutFile file;
  blake3::Hasher hasher;             // of what was written, on its lane
  std::error_code write_error;       // the first write that failed; the rest are not tried
  std::atomic<bool> failed{false};   // write_error is set: the caller stops fetching for it
  bool created = false;              // the temporary file exists
  bool settled = false;              // renamed into place, or removed by the rename's failure
  std::optional<size_t> turn;        // its place in the order files are handed over

  ~Pending() {
    if (!created || settled) return;
    file.close();
    platform::remove_at(target.dir, tmp);
  }
};

// What became of one version handed to the writer: placed (true), dropped
// because the run stopped or ended (false), or why it failed.
struct Outcome {
  size_t index = 0;
  Result<bool> placed = false;
};

// Writes, completes and renames files on a few lanes of the run, so that
// fetching goes on while files go to disk, several at once. Each file goes to
// one lane, the files in turn: its lane writes and hashes its chunks, and
// once every file handed over before it is in place, checks it, gives it its
// time and renames it into place. Files therefore land, and the progress
// callback is called after each rename, in the order they were handed over,
// one at a time. The caller hands over each chunk, then the file's end (with
// the reason to give it up, if there is one), and collects the outcomes in
// the same order. At most kChunkBytes of chunks (and always one) and kFiles
// files' ends wait in all, which bounds the memory and the open files.
// Without a thread everything happens on the caller's.
class FileWriter {
 public:
  static constexpr size_t kLanes = 3;
  static constexpr size_t kChunkBytes = 24u << 20;
  static constexpr size_t kFiles = 16;

  FileWriter(const Progress& progress, const std::atomic<bool>& stop) : progress_(progress), stop_(stop) {
    lanes_.reserve(kLanes);
    for (size_t i = 0; i < kLanes; ++i) lanes_.push_back(std::make_unique<Lane>());
    try {
      for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { run(*l); });
    } catch (const std::system_error&) {
    }
    std::erase_if(lanes_, [](const auto& lane) { return !lane->thread.joinable(); });
  }
  // What is still queued is dropped: its temporary files go.
  ~FileWriter() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& lane : lanes_) lane->thread.join();
  }

  void write(const std::shared_ptr<Pending>& file, crypto::PlainChunk chunk) {
    submit(Job{file, std::move(chunk), std::nullopt, file->index, 0});
  }
  // The file's chunks are all handed over; without a failure it is checked,
  // completed and renamed into place once they are written.
  void finish(std::shared_ptr<Pending> file, std::optional<Error> failure) {
    size_t index = file->index;
    submit(Job{std::move(file), std::nullopt, std::move(failure), index, 0});
  }
  // A version that failed before it had a file, reported in its turn.
  void fail(size_t index, Error failure) { submit(Job{nullptr, std::nullopt, std::move(failure), index, 0}); }
  // Files not yet in place are dropped from now on.
  void abandon() { abandoned_ = true; }

  // The outcomes so far, in order; with `all`, once every job is done.
  std::vector<Outcome> take(bool all) {
    std::unique_lock lock(mu_);
    if (all) done_.wait(lock, [&] { return jobs_ == 0; });
    return std::exchange(outcomes_, {});
  }

 private:
  struct Job {
    std::shared_ptr<Pending> file;
    std::optional<crypto::PlainChunk> chunk;  // a chunk to write; none: the version's end
    std::optional<Error> failure;
    size_t index = 0;
    size_t turn = 0;
  };
  struct Lane {
    std::deque<Job> queue;
    std::thread thread;
  };

  // The turn of the job's file (or failed version), given at its first job.
  size_t turn_of(Job& job) {
    if (!job.file) return next_turn_++;
    if (!job.file->turn) job.file->turn = next_turn_++;
    return *job.file->turn;
  }

  void submit(Job job) {
    job.turn = turn_of(job);
    if (lanes_.empty()) {
      if (job.chunk) {
        write_chunk(job);
      } else {
        Result<bool> r = check(job);
        if (r && *r) r = place(job);
        outcomes_.push_back(Outcome{job.index, std::move(r)});
      }
      return;
    }
    const size_t bytes = job.chunk ? job.chunk->bytes().size() : 0;
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] {
      if (job.chunk) return chunk_bytes_ == 0 || chunk_bytes_ + bytes <= kChunkBytes;
      return files_ < kFiles;
    });
    chunk_bytes_ += bytes;
    if (!job.chunk) ++files_;
    ++jobs_;
    lanes_[job.turn % lanes_.size()]->queue.push_back(std::move(job));
    wake_.notify_all();
  }

  void run(Lane& lane) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !lane.queue.empty(); });
      if (quit_) break;
      Job job = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      if (job.chunk) {
        const size_t bytes = job.chunk->bytes().size();
        write_chunk(job);
        job = Job{};
        lock.lock();
        chunk_bytes_ -= bytes;
      } else {
        Result<bool> r = check(job);
        lock.lock();
        turn_.wait(lock, [&] { return quit_ || placed_ == job.turn; });
        if (quit_) break;
        lock.unlock();
        if (r && *r) r = place(job);
        const size_t index = job.index;
        job = Job{};  // a file dropped here is removed before the caller hears of it
        lock.lock();
        outcomes_.push_back(Outcome{index, std::move(r)});
        ++placed_;
        --files_;
        turn_.notify_all();
      }
      --jobs_;
      done_.notify_all();
    }
    lane.queue.clear();
  }

  static void write_chunk(Job& job) {
    Pending& p = *job.file;
    if (p.write_error) return;
    p.write_error = p.file.write(job.chunk->bytes());
    if (p.write_error) p.failed = true;
    else p.hasher.update(job.chunk->bytes());
  }

  // Whether the file's content is whole and right, before its turn.
  static Result<bool> check(Job& job) {
    if (job.failure) return std::unexpected(std::move(*job.failure));
    Pending& p = *job.file;
    if (p.write_error) return std::unexpected(io_error(p.write_error, "writing", p.target.shown));
    if (to_hex(p.hasher.finalize()) != p.version->hash) return std::unexpected(hash_mismatch(*p.version));
    return true;
  }

  // In its turn: completes the file and renames it into place.
  Result<bool> place(Job& job) {
    if (stop_.load() || abandoned_.load()) return false;
    Pending& p = *job.file;
    KR_CHECK(close_with_time(p.file, *p.version, p.target.shown));
    p.settled = true;
    KR_CHECK(rename_into_place(p.target, p.tmp));
    // Here, so that a stop asked for from it keeps the next file out.
    if (progress_) progress_(*p.version);
    return true;
  }

  const Progress& progress_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> abandoned_{false};
  size_t next_turn_ = 0;  // the caller's alone
  std::mutex mu_;
  std::condition_variable wake_, done_, turn_;
  size_t chunk_bytes_ = 0;  // of chunks queued or being written
  size_t files_ = 0;        // ends queued and not yet placed
  size_t jobs_ = 0;         // queued or being done
  size_t placed_ = 0;       // turns done
  std::vector<Outcome> outcomes_;
  bool quit_ = false;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace

Result<RestoreSummary> restore_all(const Vault& vault, const IndexedScan& scan,
                                   const std::vector<const FileVersion*>& versions, const std::string& dest,
                                   bool overwrite, const Progress& progress, const std::atomic<bool>& stop) {
  // Once the reader and its packs are gone, the allocator holds the peak of
  // their buffers; the system gets it back.
  struct ReturnMemory {
    ~ReturnMemory() { platform::return_free_memory(); }
  } return_memory;
  std::vector<const FileVersion*> order = versions;
  sort_for_fetch(order, scan);
  // One run reads every version's chunks, ahead across the ends of files;
  // targets that are there already (and stay) are left out of it.
  std::vector<bool> present(order.size(), false);
  std::vector<const FileVersion*> wanted;
  std::vector<ChunkId> ids;
  for (size_t i = 0; i < order.size(); ++i) {
    if (!overwrite) present[i] = present_beneath(dest, order[i]->path);
    if (present[i]) continue;
    wanted.push_back(order[i]);
    ids.insert(ids.end(), order[i]->chunks.begin(), order[i]->chunks.end());
  }
  Reader reader = Reader::with_plan(vault, scan, wanted, PackCache{});
  ChunkRun run(reader, ids);
  RestoreSummary summary;
  std::optional<Error> ended;  // the storage or the destination failed: no version can do better
  FileWriter writer(progress, stop);
  // The folders rid of an earlier run's temporary files, by their path.
  std::unordered_set<std::string> swept;

  auto settle = [&](std::vector<Outcome> outcomes) {
    for (Outcome& o : outcomes) {
      const FileVersion* v = order[o.index];
      if (!o.placed) {
        if (ends_run(o.placed.error())) {
          if (!ended) ended = std::move(o.placed.error());
          writer.abandon();
          continue;
        }
        ++summary.failed;
        summary.failures.push_back(RestoreFailure{v->path, std::move(o.placed.error())});
      } else if (!*o.placed) {
        // dropped before its rename: the run was stopped (or ended)
        if (!ended) summary.stopped = true;
      } else {
        summary.bytes += v->size;
        ++summary.restored;
      }
    }
  };

  for (size_t i = 0; i < order.size(); ++i) {
    settle(writer.take(false));
    if (ended) break;
    const FileVersion* v = order[i];
    if (stop.load()) {
      summary.stopped = true;
      break;
    }
    if (present[i]) {
      ++summary.skipped;
      continue;
    }
    // Whatever becomes of this version, the run goes on with the next one.
    const size_t end = run.position() + v->chunks.size();
    Result<bool> handed = [&]() -> Result<bool> {
      auto file = std::make_shared<Pending>();
      file->index = i;
      file->version = v;
      file->target = KR_TRY(open_target(dest, v->path));
      const Target& target = file->target;
      // Before this run's own temporary file goes there.
      if (swept.insert(target.folder).second)
        remove_temp_files(target.dir);
      if (!target.made && !overwrite) {
        platform::NameKind kind;
        if (auto e = platform::name_kind_at(target.dir, target.name, kind))
          return std::unexpected(io_error(e, "reading", target.shown));
        if (kind != platform::NameKind::Missing) return false;
      }
      file->tmp = temp_name();
      if (auto e = platform::OutFile::create_new_at(target.dir, file->tmp, file->file))
        return std::unexpected(io_error(e, "writing", target.shown));
      file->created = true;
      // A file whose writes failed says so at its end.
      for (size_t c = 0; c < v->chunks.size() && !file->failed; ++c) {
        Result<crypto::PlainChunk> plain = run.next();
        if (!plain) {
          writer.finish(std::move(file), std::move(plain.error()));
          return true;
        }
        writer.write(file, std::move(*plain));
      }
      writer.finish(std::move(file), std::nullopt);
      return true;
    }();
    run.skip_to(end);
    if (!handed) {
      writer.fail(i, std::move(handed.error()));
    } else if (!*handed) {
      ++summary.skipped;
    }
  }
  settle(writer.take(true));
  if (ended) return std::unexpected(std::move(*ended));
  summary.fetched = reader.fetched();
  return summary;
}

}  // namespace kr::store::restore
