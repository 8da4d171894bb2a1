#include "store/restore/restore.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "platform/out_file.h"
#include "store/repo/vault.h"

namespace kr::store::restore {

namespace {

Error unsafe(std::string_view path) {
  std::string text = "refusing to write to unsafe path ";
  json::write_string(text, path);
  return Error::corrupt(std::move(text));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string temp_name() { return ".~kr-" + to_hex(random_array<6>()) + ".tmp"; }

Error io_error(std::error_code ec, std::string_view what, std::string_view path) {
  return Error::from_io(ec).context(std::string(what) + " " + std::string(path));
}

// Writes into the file on the caller's thread.
struct DirectSink {
  platform::OutFile& file;
  std::error_code write(Bytes bytes) { return file.write(bytes); }
  std::error_code drain() { return {}; }
};

// Writes into the file on a thread of the run, so that the next chunk is
// fetched and opened while the last one goes to disk. At most kDepth chunks
// wait; drain() waits until all are written and gives the first error.
class WriteBehind {
 public:
  static constexpr size_t kDepth = 3;

  WriteBehind() {
    // Without a thread the writes simply happen on the caller's.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~WriteBehind() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void start(platform::OutFile* file) {
    std::lock_guard lock(mu_);
    file_ = file;
    error_ = {};
  }
  std::error_code write(Bytes bytes) {
    if (!thread_.joinable()) return file_->write(bytes);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return queue_.size() < kDepth || error_; });
    if (error_) return error_;
    queue_.push_back(std::move(bytes));
    wake_.notify_all();
    return {};
  }
  std::error_code drain() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return (queue_.empty() && !busy_) || error_; });
    // after an error the rest is dropped: the file is removed anyway
    done_.wait(lock, [&] { return !busy_; });
    queue_.clear();
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Bytes next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      platform::OutFile* file = file_;
      lock.unlock();
      std::error_code ec = error_ ? std::error_code{} : file->write(next);
      lock.lock();
      busy_ = false;
      if (ec && !error_) error_ = ec;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Bytes> queue_;
  platform::OutFile* file_ = nullptr;
  std::error_code error_;
  bool busy_ = false, quit_ = false;
  std::thread thread_;
};

// Streams the chunks into the sink, proves the hash, sets the time, closes.
template <class Sink>
Result<void> write_into(Reader& reader, const FileVersion& version, platform::OutFile& file, Sink& sink,
                        std::string_view shown) {
  blake3::Hasher hasher;
  for (const ChunkId& id : version.chunks) {
    Bytes plain = KR_TRY(read_chunk(reader, id));
    hasher.update(plain);
    if (auto ec = sink.write(std::move(plain))) return std::unexpected(io_error(ec, "writing", shown));
  }
  if (auto ec = sink.drain()) return std::unexpected(io_error(ec, "writing", shown));
  if (to_hex(hasher.finalize()) != version.hash)
    return std::unexpected(Error::corrupt(version.path + ": content doesn't match its recorded hash"));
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

std::string temp_path(const std::string& target) {
  return std::filesystem::path(target).replace_filename(temp_name()).string();
}

Result<void> write_version(Reader& reader, const FileVersion& version, const std::string& target) {
  platform::OutFile file;
  if (auto ec = platform::OutFile::create(target, file)) return std::unexpected(io_error(ec, "writing", target));
  DirectSink sink{file};
  Result<void> r = write_into(reader, version, file, sink, target);
  if (!r) {
    file.close();
    platform::remove_file(target);
  }
  return r;
}

Result<Bytes> read_version(Reader& reader, const FileVersion& version) {
  Bytes out;
  out.reserve(version.size);
  for (const ChunkId& id : version.chunks) {
    Bytes plain = KR_TRY(read_chunk(reader, id));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  if (to_hex(blake3::hash(out)) != version.hash)
    return std::unexpected(Error::corrupt(version.path + ": content doesn't match its recorded hash"));
  return out;
}

Result<RestoreSummary> restore_all(const Vault& vault, const IndexedScan& scan,
                                   const std::vector<const FileVersion*>& versions, const std::string& dest,
                                   bool overwrite, const Progress& progress, const std::atomic<bool>& stop) {
  std::vector<const FileVersion*> order = versions;
  sort_for_fetch(order, scan);
  Reader reader = Reader::with_plan(vault, scan, order, PackCache{});
  RestoreSummary summary;
  WriteBehind behind;

  for (const FileVersion* v : order) {
    if (stop.load()) {
      summary.stopped = true;
      break;
    }
    std::vector<std::string> parts = KR_TRY(safe_components(v->path));
    const std::string name = std::move(parts.back());
    parts.pop_back();
    const std::string shown = (std::filesystem::path(dest) / v->path).string();

    // The folders on the way are opened name by name, never through a link,
    // so nothing lands outside dest whatever the folder tree holds.
    platform::Dir dir;
    std::error_code ec = platform::open_dir_beneath(dest, parts, false, dir);
    bool missing = ec == std::errc::no_such_file_or_directory;
    if (missing) ec = platform::open_dir_beneath(dest, parts, true, dir);
    if (ec == std::errc::too_many_symbolic_link_levels) return std::unexpected(unsafe(v->path));
    if (ec) return std::unexpected(io_error(ec, "creating the folder of", shown));

    if (!missing && !overwrite) {
      platform::NameKind kind;
      if (auto e = platform::name_kind_at(dir, name, kind)) return std::unexpected(io_error(e, "reading", shown));
      if (kind != platform::NameKind::Missing) {
        ++summary.skipped;
        continue;
      }
    }

    const std::string tmp = temp_name();
    platform::OutFile file;
    if (auto e = platform::OutFile::create_new_at(dir, tmp, file)) return std::unexpected(io_error(e, "writing", shown));
    behind.start(&file);
    Result<void> written = write_into(reader, *v, file, behind, shown);
    if (!written) {
      behind.drain();
      file.close();
      platform::remove_at(dir, tmp);
      return std::unexpected(std::move(written.error()));
    }
    if (auto e = platform::rename_at(dir, tmp, name)) {
      platform::remove_at(dir, tmp);
      return std::unexpected(io_error(e, "writing", shown));
    }
    if (progress) progress(*v);
    summary.bytes += v->size;
    ++summary.restored;
  }
  summary.fetched = reader.fetched();
  return summary;
}

}  // namespace kr::store::restore
