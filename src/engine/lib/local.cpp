// Local changes: walking the folder against table files, the watcher's
// events, and capture of settled paths into the store writer.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/git/blob.h"
#include "engine/git/git.h"
#include "engine/lib/engine_impl.h"
#include "engine/lib/location.h"
#include "engine/state/clock.h"
#include "engine/sync/inbox.h"
#include "engine/sync/paths.h"
#include "gentle/read.h"
#include "platform/dir.h"
#include "platform/dir_listing.h"
#include "platform/out_file.h"
#include "scan/path_text.h"
#include "scan/projects.h"
#include "store/restore/restore.h"

namespace kr::engine {

namespace {

constexpr size_t kCaptureBatch = 4096;
constexpr Duration kCaptureBudget = Duration::millis(250);
constexpr uint32_t kReadTries = 4;
// A file another program keeps open for writing (a log) never gives a lease:
// after this many tries, or this long, it is read without one.
constexpr uint32_t kWrittenTries = 3;
constexpr Duration kWrittenWait = Duration::seconds(60);
// The longest a deletion waits for the rest of its burst: a path of it that
// stays unreadable, or a burst that never ends, lets it go then.
constexpr Duration kBurstWaitMax = Duration::seconds(600);
// How far the clock that counts sleep must run ahead of the other between
// two passes to count as a sleep (a wake walks the whole folder).
constexpr Duration kSleepNoticed = Duration::seconds(30);

std::string parent_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool below_or_equal(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

struct Stat {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;
  int64_t changed_ns = 0;
};

// Size and modification time of a regular file, links not followed; none
// when nothing (or no regular file) is there.
std::expected<std::optional<Stat>, std::error_code> stat_file(const std::string& abs) {
  platform::NameInfo e;
  if (auto ec = platform::path_info(abs, e)) return std::unexpected(ec);
  if (e.kind != platform::NameKind::File) return std::optional<Stat>();
  return std::optional<Stat>(Stat{static_cast<uint64_t>(e.size), e.modified_ns, e.inode, e.changed_ns});
}

bool exists(const std::string& abs) {
  std::optional<platform::ListedEntry> e;
  return !platform::system_lister().stat_entry(abs, e) && e.has_value();
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (scan::ascii_lower(a[i]) != scan::ascii_lower(b[i])) return false;
  return true;
}

std::string unicode_lower(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

// --- groups ---

std::string EngineImpl::group_of(std::string_view path) const {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    std::string up(path.substr(0, slash));
    if (repo_roots_.contains(up)) return up;
    if (slash == 0) break;
  }
  if (repo_roots_.contains("")) return "";
  size_t first = path.find('/');
  return first == std::string_view::npos ? std::string() : std::string(path.substr(0, first));
}

// --- scanning ---

void EngineImpl::scan(const std::string& subtree, bool notify) {
  // A walk of an empty mount point, or of whatever took the root's place,
  // would find every file gone.
  if (!root_in_place()) return;
  Instant start = clock_->now();
  auto rel = relative_to_root(root_, subtree);
  if (!rel) return;
  auto verdict = scanner_->classify(subtree);
  if (!verdict || verdict->kind != scan::Verdict::Kind::SyncedDir) return;
  auto live = db_.live_files(*rel);
  if (!live) return error(*rel, live.error().display());

  uint64_t files = 0;
  std::vector<std::string> changed;
  std::vector<std::string> found_repos;
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::string> not_text;
  // The first scan of the whole folder removes the temporary siblings that a
  // killed engine's writes left; the scanner only ever passes them over.
  const bool sweep = !temps_swept_ && rel->empty();
  temps_swept_ = temps_swept_ || sweep;
  std::vector<std::string> leftovers;
  std::vector<std::string> partials;  // of cut downloads: kept while the inbox wants their version
  std::vector<std::string> mounts;
  scanner_->walk(subtree, [&](const scan::WalkEvent& e) {
    auto p = relative_to_root(root_, e.path);
    if (!p) return;
    switch (e.kind) {
      case scan::WalkEvent::Kind::File: {
        ++files;
        if (!names_are_text(root_, e.path)) {
          not_text.push_back(std::move(*p));
          break;
        }
        int64_t mtime = state::system_time_ns(e.modified);
        auto it = live->find(*p);
        bool same = it != live->end() && it->second.first == static_cast<int64_t>(e.size) && it->second.second == mtime;
        if (it != live->end()) live->erase(it);
        if (!same) changed.push_back(std::move(*p));
        break;
      }
      case scan::WalkEvent::Kind::Excluded:
        if (e.reason && e.reason->kind == scan::ExclusionReason::Kind::GitDatabase) found_repos.push_back(parent_rel(*p));
        else if (e.reason && e.reason->kind == scan::ExclusionReason::Kind::Link &&
                 platform::is_mount_point(std::string(e.path)))
          mounts.push_back(std::move(*p));
        else if (sweep && !e.is_dir && sync::is_temp_sibling(std::filesystem::path(*p).filename().string()))
          leftovers.push_back(std::move(*p));
        else if (sweep && !e.is_dir && sync::is_partial_sibling(std::filesystem::path(*p).filename().string()))
          partials.push_back(std::move(*p));
        break;
      case scan::WalkEvent::Kind::Unreadable: unreadable.emplace_back(std::move(*p), e.error.text()); break;
    }
  });

  for (auto it = repo_roots_.begin(); it != repo_roots_.end();) {
    if (below_or_equal(*it, *rel)) it = repo_roots_.erase(it);
    else ++it;
  }
  for (std::string& r : found_repos) repo_roots_.insert(std::move(r));

  // What a mount hides stays as it was.
  for (const std::string& m : mounts) {
    for (auto it = live->begin(); it != live->end();) {
      if (below_or_equal(it->first, m)) it = live->erase(it);
      else ++it;
    }
    emit(Event{events::Skipped{m, std::string(reasons::kMountedOver)}});
  }

  uint64_t to_check = changed.size() + live->size();
  auto note = [&](const std::string& p) {
    if (notify) note_local_change(p, start);
    else settle_.reinsert(p, group_of(p), start);
  };
  for (const std::string& p : changed) note(p);
  for (const auto& [p, _] : *live) note(p);
  for (const auto& [p, text] : unreadable) error(p, text);
  for (const std::string& p : not_text) emit(Event{events::Skipped{p, std::string(reasons::kNotText)}});
  for (const std::string& p : leftovers) (void)sync::remove_temp_sibling(root_, p);
  if (!partials.empty()) {
    std::unordered_set<std::string> wanted;
    auto queued = db_.due_inbox(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
    if (queued)
      for (const state::InboxItem& item : *queued) {
        const store::FileVersion& v = item.version;
        if (v.deleted || v.size <= sync::kResumableBytes) continue;
        std::filesystem::path at(v.path);
        wanted.insert((at.parent_path() / store::restore::partial_name(at.filename().string(), v.hash)).generic_string());
      }
    // Without the inbox at hand, nothing is judged unwanted.
    for (const std::string& p : partials)
      if (queued && !wanted.contains(p)) (void)sync::remove_temp_sibling(root_, p);
  }
  emit(Event{events::Scanned{rel->empty() ? "(root)" : *rel, files, to_check, clock_->now().since(start)}});
}

void EngineImpl::rescan_pending() {
  // The first step of every pass: what comes after it reads or writes the
  // folder only while its root is the folder opened.
  if (!root_in_place()) return;
  walk_whole_folder_when_due();
  auto queue = std::move(rescan_queue_);
  rescan_queue_.clear();
  std::optional<std::string> last;
  for (const std::string& path : queue) {
    if (last && (scan::same_path(path, *last) || relative_to_root(*last, path))) continue;
    scan(path, true);
    last = path;
  }
}

void EngineImpl::walk_whole_folder_when_due() {
  const Instant now = clock_->now(), boot = clock_->boot_now();
  bool woke = false;
  if (last_pass_clocks_) {
    // The clock that counts sleep ran ahead of the one that does not.
    Duration awake = now.since(last_pass_clocks_->first), total = boot.since(last_pass_clocks_->second);
    woke = (Instant{} + total).since(Instant{} + awake) > kSleepNoticed;
  }
  last_pass_clocks_ = {now, boot};
  // The start's own scan is the first walk.
  if (!full_walk_at_) {
    full_walk_at_ = boot;
    return;
  }
  if (!woke && boot.since(*full_walk_at_) < kFullWalkEvery) return;
  full_walk_at_ = boot;
  scanner_ = std::make_unique<scan::Scanner>(root_);
  rescan_queue_.insert(root_);
}

// --- watcher events ---

void EngineImpl::on_watch_event(const WatchEvent& event) {
  Instant now = clock_->now();
  if (event.kind == WatchKind::Overflow) {
    scanner_ = std::make_unique<scan::Scanner>(root_);
    rescan_queue_.insert(root_);
    return;
  }
  if (event.kind == WatchKind::Unwatched || event.kind == WatchKind::Watched) {
    auto rel = relative_to_root(root_, event.path);
    if (!rel) return;
    if (event.kind == WatchKind::Watched) {
      for (auto it = unwatched_.begin(); it != unwatched_.end();)
        it = below_or_equal(it->first, *rel) ? unwatched_.erase(it) : std::next(it);
    } else if (unwatched_.insert_or_assign(*rel, event.detail).second) {
      error(*rel, event.detail);
    }
    // Walked now: what changed there since the last walk, or since the
    // watch went, is found as the overflow's walk finds it.
    rescan_queue_.insert(event.path);
    return;
  }
  // One half of a move into or out of a folder without a watch is all the
  // watcher sees: walk those folders now, so that the other half is found
  // within the same burst and the pair is captured as a move.
  if (!unwatched_.empty() && (event.kind == WatchKind::Created || event.kind == WatchKind::Removed) &&
      (!unwatched_walked_at_ || now.since(*unwatched_walked_at_) >= Duration::seconds(1))) {
    unwatched_walked_at_ = now;
    for (const auto& [r, _] : unwatched_) rescan_queue_.insert(absolute_path(root_, r));
  }
  // A temporary file the inbox made: its name has 48 random bits, so it is
  // nothing another program made, and the file it becomes is reported under
  // its own name. The inbox never writes inside a repository's database.
  if (!own_temps_.empty() && own_temps_.contains(last_component(event.path))) return;

  auto rel = relative_to_root(root_, event.path);
  if (!rel || stop_reason_ || (rel->empty() && !root_in_place())) return;

  std::optional<std::string> repo;
  if (rel->size() > 4 && rel->starts_with(".git/")) repo = "";
  else if (size_t at = rel->find("/.git/"); at != std::string::npos) repo = rel->substr(0, at);
  if (repo && repo_roots_.contains(*repo)) repos_touched_.insert(*repo);

  scanner_->forget_changed(event.path);

  std::string name = last_component(event.path);
  if (scan::affects_rules(name)) {
    if (rel->size() > 0) rescan_queue_.insert(absolute_path(root_, parent_rel(*rel)));
    if (equals_ascii_folded(name, ".git")) {
      std::string r = parent_rel(*rel);
      if (exists(event.path)) repo_roots_.insert(r);
      else repo_roots_.erase(r);
    }
  }

  // The inbox's own write, reported once; the file still holds what it
  // recorded, so there is nothing to capture.
  if (auto it = own_placed_.find(*rel); it != own_placed_.end()) {
    auto st = stat_file(event.path);
    bool same = st && *st && static_cast<int64_t>((*st)->size) == it->second.first &&
                (*st)->modified_ns == it->second.second;
    own_placed_.erase(it);
    if (same) return;
  }

  auto verdict = scanner_->classify(event.path);
  if (!verdict) return error(*rel, verdict.error().text());
  switch (verdict->kind) {
    case scan::Verdict::Kind::SyncedFile: {
      if (!names_are_text(root_, event.path)) {
        emit(Event{events::Skipped{*rel, std::string(reasons::kNotText)}});
        break;
      }
      auto st = stat_file(event.path);
      if (!st || !*st || !unchanged_since_capture(*rel, (*st)->size, (*st)->modified_ns)) {
        note_local_change(*rel, now);
        break;
      }
      auto stored = db_.stored_path(*rel);
      if (stored && *stored && **stored != *rel) note_local_change(*rel, now);
      break;
    }
    case scan::Verdict::Kind::SyncedDir:
      if (event.kind == WatchKind::Created) rescan_queue_.insert(event.path);
      break;
    case scan::Verdict::Kind::Excluded:
      if (scan::same_path(verdict->at, event.path)) note_removed_subtree(*rel, now);
      break;
    case scan::Verdict::Kind::Missing: note_removed_subtree(*rel, now); break;
  }
}

void EngineImpl::note_removed_subtree(const std::string& path, Instant at) {
  auto rows = db_.live_files(path);
  if (!rows) return error(path, rows.error().display());
  for (const auto& [p, _] : *rows) note_local_change(p, at);
}

void EngineImpl::note_local_change(const std::string& path, Instant at) {
  if (clock_->now().since(last_activity_).secs >= 120) last_pull_.reset();
  last_activity_ = at;
  std::string group = group_of(path);
  if (settle_.touch(path, group, at)) emit(Event{events::Hot{group}});
}

// --- tests of a path's row ---

bool EngineImpl::unchanged_since_capture(const std::string& path, uint64_t size, int64_t modified_ns) {
  auto row = db_.file_row(path);
  if (!row || !*row || (*row)->deleted) return false;
  bool same = static_cast<int64_t>(size) == (*row)->size && modified_ns == (*row)->modified_ns;
  if ((*row)->uploaded) return same;
  if (auto it = in_flight_.find(path); it != in_flight_.end() && it->second == (*row)->vv) return same;
  if (!writer_) return same;
  return false;
}

bool EngineImpl::row_uploaded_or_pending(const std::string& path, const state::FileRow& row) const {
  if (row.uploaded) return true;
  auto it = in_flight_.find(path);
  return it != in_flight_.end() && it->second == row.vv;
}

// --- deletions and requeues ---

void EngineImpl::capture_deletion(const std::string& path) {
  // The row may belong to another spelling of the name that still exists
  // here (this folder tells letter cases apart); only its own spelling may
  // delete it.
  auto stored = db_.stored_path(path);
  if (stored && *stored && **stored != path) return;
  // A deletion is recorded only of a file that no longer syncs here: one put
  // back since (by another program, or by the inbox) is captured as it is.
  std::string abs = absolute_path(root_, path);
  if (auto verdict = scanner_->classify(abs); verdict && verdict->kind == scan::Verdict::Kind::SyncedFile)
    if (auto there = stat_file(abs); !there || *there) return settle_.reinsert(path, group_of(path), clock_->now());
  auto row = db_.file_row(path);
  store::VersionVector base = row && *row ? (*row)->vv : store::VersionVector();
  int64_t at = wall_ms();
  store::VersionVector vv = store::VersionVector::bump(base, device_id_, at);
  auto changed = db_.record_local_deletion(path, state::VersionStamp{vv, device_id_, at, std::nullopt});
  if (!changed) return error(path, changed.error().display());
  if (!*changed) return;
  if (writer_) {
    writer_->record_deletion(path, vv, at);
    handed_to_writer();
  }
  emit(Event{events::Deleted{path}});
}

void EngineImpl::requeue_path(const std::string& path) {
  auto row = db_.file_row(path);
  if (!row || !*row) return;
  if (!(*row)->deleted) {
    settle_.reinsert(path, group_of(path), clock_->now());
  } else if (writer_) {
    writer_->record_deletion(path, (*row)->vv, (*row)->at_ms);
    handed_to_writer();
  }
}

void EngineImpl::defer_path(const DuePath& due, std::string_view reason) {
  emit(Event{events::Deferred{due.path, std::string(reason)}});
  settle_.defer(due, clock_->now());
}

// --- staging and reading ---

// The staged content as the writer reads it, chunk by chunk: a stop ends the
// hand-over with a read error, so the version is never recorded and the next
// start captures the file again.
store::FileContent stopping_read(std::istream& in, const std::atomic<bool>* stop) {
  return store::FileContent::reader(
      [read = store::chunk::istream_source(in), stop](std::span<uint8_t> into) -> std::expected<size_t, std::error_code> {
        if (stop && stop->load()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        return read(into);
      });
}

std::expected<StagingTarget, std::error_code> staging_file(bool writer_present, uint64_t size,
                                                           const std::string& dir, uint64_t memory_limit) {
  if (!writer_present) return StagingTarget::hash_only();
  if (size <= memory_limit) return StagingTarget::memory(size);
  return StagingTarget::staged(dir);
}

std::optional<std::string> no_room_for_staging(std::error_code ec, uint64_t size) {
  if (ec != std::errc::no_space_on_device && ec != std::error_code(EDQUOT, std::generic_category())) return std::nullopt;
  return "no space left for reading it (" + sync::megabytes(size) + " needed)";
}

store::Result<void> stage_and_chunk(StagingTarget& target, store::Writer& writer, const VersionFields& v,
                                    const std::atomic<bool>* stop) {
  store::CapturedFile file{v.path, v.size, v.modified_ns, v.hash, v.stamp.vv, v.stamp.at_ms, v.stamp.git};
  switch (target.kind()) {
    case StagingTarget::Kind::HashOnly: return {};
    case StagingTarget::Kind::Memory: {
      // The writer keeps the bytes while it seals them, so the next file is
      // read meanwhile.
      auto r = writer.add_owned_file(file, target.take_bytes());
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case StagingTarget::Kind::Staged: {
      std::fstream* in = target.rewound();
      store::Result<void> out;
      if (!in) {
        out = std::unexpected(store::Error::from_io(std::make_error_code(std::errc::io_error), "rewinding the staging file"));
      } else if (auto r = writer.add_file(file, stopping_read(*in, stop)); !r) {
        out = std::unexpected(r.error());
      }
      target = StagingTarget::hash_only();  // deletes the staging file
      return out;
    }
  }
  return {};
}

std::optional<std::vector<uint8_t>> EngineImpl::read_gently(const std::string& abs) {
  std::vector<uint8_t> bytes;
  auto r = gentle::read(*files_, abs, [&](std::span<const uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return std::error_code{};
  });
  if (!r || !r->is_complete()) return std::nullopt;
  return bytes;
}

std::optional<blake3::Digest> EngineImpl::read_gently_hashed(const std::string& abs) {
  blake3::Hasher h;
  auto r = gentle::read(*files_, abs, [&](std::span<const uint8_t> b) {
    h.update(b);
    return std::error_code{};
  });
  if (!r || !r->is_complete()) return std::nullopt;
  return h.finalize();
}

// --- capture ---

void EngineImpl::capture() {
  Instant start = clock_->now();
  if (stop_reason_ || state_waiting()) return;
  TakeDue taken = settle_.take_due(start, kCaptureBatch);
  for (const std::string& g : taken.cooled) emit(Event{events::Cooled{g}});
  if (taken.due.empty() && burst_held_.empty()) return;
  (void)db_.execute_batch("BEGIN IMMEDIATE");
  pass_handed_.clear();
  head_cache_.clear();
  twin_cache_.clear();
  size_t worked = 0;
  burst_deletions_.clear();
  for (const DuePath& d : taken.due) {
    capture_one(d, start);
    ++worked;
    if (stop_reason_ || stopping() || !db_.in_transaction() || clock_->now().since(start) > kCaptureBudget) break;
  }
  Instant now = clock_->now();
  auto held_before = burst_held_;
  if (db_.in_transaction()) capture_burst_deletions(now);
  if (!commit_pass()) {
    // Nothing of the pass is recorded: every path it took is looked at
    // again once the state database takes it, what went to the writer
    // with the stamp it went with.
    worked = 0;
    for (auto& [path, handed] : pass_handed_) unrecorded_captures_.insert_or_assign(path, std::move(handed));
    for (auto& [path, held] : held_before) burst_held_.try_emplace(path, std::move(held));
  } else {
    for (const auto& [path, _] : pass_handed_) unrecorded_captures_.erase(path);
  }
  pass_handed_.clear();
  for (size_t i = worked; i < taken.due.size(); ++i) settle_.reinsert(taken.due[i].path, taken.due[i].group, now);
}

void EngineImpl::capture_burst_deletions(Instant now) {
  // A held path changed again is decided by that change.
  for (auto it = burst_held_.begin(); it != burst_held_.end();)
    it = settle_.entry(it->first) ? burst_held_.erase(it) : std::next(it);
  for (HeldDeletion& d : burst_deletions_) burst_held_.insert_or_assign(d.due.path, std::move(d));
  burst_deletions_.clear();
  if (burst_held_.empty()) return;
  // The burst: every change first made within the burst window of one of
  // these deletions. While any of them is still queued (quiet time, a hot
  // group's hold, the new-file wait) the deletions wait, up to a limit.
  const Duration window = settle_.options().burst_window;
  std::optional<Instant> first, last;
  for (const auto& [_, held] : burst_held_) {
    const DuePath& d = held.due;
    if (!d.first_change) continue;
    if (!first || *d.first_change < *first) first = *d.first_change;
    if (!last || *d.first_change > *last) last = *d.first_change;
  }
  bool waiting = first && settle_.has_changes_between(Instant{} + first->since(Instant{} + window), *last + window);
  for (auto it = burst_held_.begin(); it != burst_held_.end();) {
    const DuePath& d = it->second.due;
    if (waiting && d.first_change && now.since(*d.first_change) < kBurstWaitMax) {
      ++it;
      continue;
    }
    // A path is gone only while the root is the folder it was in; a root
    // that went stops the engine, and the deletion is never captured.
    if (!root_in_place()) return;
    // A version that arrived while the deletion waited is newer than what
    // was deleted here (the inbox's own write never queues the path): the
    // deletion would supersede it on every computer. The path is looked at
    // again instead, as it is now.
    auto row = db_.file_row(d.path);
    if (row && *row && !(*row)->deleted && (*row)->vv != it->second.seen) {
      settle_.reinsert(d.path, d.group, now);
      it = burst_held_.erase(it);
      continue;
    }
    capture_deletion(d.path);
    it = burst_held_.erase(it);
  }
}

std::optional<std::string> EngineImpl::respelled_on_disk(std::string_view path) {
  std::string dir = root_, out;
  for (std::string_view name : scan::components(path)) {
    const auto& names = folded_names(dir, true);
    auto found = names.find(sync::name_key(name));
    if (found == names.end()) return std::nullopt;
    out += (out.empty() ? "" : "/") + found->second;
    dir += "/" + found->second;
  }
  if (out == path) return std::nullopt;
  return out;
}

const std::unordered_map<std::string, std::string>& EngineImpl::folded_names(const std::string& dir, bool forms) {
  auto [it, fresh] = twin_cache_.try_emplace(forms ? "\x01" + dir : dir);
  if (fresh) {
    std::vector<std::string> names;
    if (!platform::list_names(dir, names)) {
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) it->second.try_emplace(forms ? sync::name_key(n) : unicode_lower(n), n);
    }
  }
  return it->second;
}

std::optional<std::string> EngineImpl::case_twin(std::string_view path, const std::optional<state::FileRow>& row) {
  // A file already synced keeps syncing when another spelling of its name
  // appears beside it, wherever that spelling sorts.
  if (row && !row->deleted) {
    auto stored = db_.stored_path(path);
    if (stored && *stored) {
      if (**stored == path) return std::nullopt;
      // On a disk that takes both spellings as one name, the stored one may
      // lead to this very file: a change of letter case, no second file.
      if (auto other = stat_file(absolute_path(root_, **stored)).value_or(std::nullopt)) {
        auto self = stat_file(absolute_path(root_, path)).value_or(std::nullopt);
        if (!self || self->inode != other->inode || listed_as(**stored)) return **stored;
      }
    }
  }
  std::string dir = root_;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string name(path.substr(begin, end - begin));
    const auto& names = folded_names(dir, false);
    if (auto first = names.find(unicode_lower(name)); first != names.end() && first->second != name) {
      std::string twin(path.substr(0, begin));
      return twin + first->second;
    }
    dir += "/" + name;
    begin = end + 1;
  }
  return std::nullopt;
}

bool EngineImpl::listed_as(std::string_view path) {
  std::string dir = root_;
  std::vector<std::string> names;
  for (std::string_view name : scan::components(path)) {
    // Unreadable: taken as there, which keeps both files.
    if (platform::list_names(dir, names)) return true;
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    dir += "/" + std::string(name);
  }
  return true;
}

std::optional<std::string> EngineImpl::form_respelling_of(std::string_view path) {
  std::vector<std::string> others{sync::composed(path), sync::decomposed(path)};
  if (auto it = respelled_from_.find(std::string(path)); it != respelled_from_.end()) others.push_back(it->second);
  for (const std::string& other : others) {
    if (other == path) continue;
    auto row = db_.file_row(other);
    if (!row || !*row || (*row)->deleted) continue;
    auto stored = db_.stored_path(other);
    if (!stored || !*stored || **stored == path) continue;
    if (!listed_as(**stored)) return **stored;
  }
  return std::nullopt;
}

bool EngineImpl::repo_busy(std::string_view group) {
  if (!repo_roots_.contains(std::string(group))) return false;
  return exists(git::repo_dir(root_, group) + "/.git/index.lock");
}

std::optional<store::GitTag> EngineImpl::git_tag(const std::string& p, const StagingTarget& target) {
  auto repo = git::repo_of(repo_roots_, p);
  if (!repo) return std::nullopt;
  auto state = head_cache_.state(root_, *repo);
  if (!state || !state->head) return std::nullopt;
  store::GitTag tag{*repo, state->branch, *state->head, std::nullopt};
  if (target.kind() == StagingTarget::Kind::Memory) {
    auto& entry = tree_cache_[*repo];
    if (entry.first != *state->head) {
      if (auto blobs = git::tree_blobs(git::repo_dir(root_, *repo), *state->head)) entry = {*state->head, std::move(*blobs)};
    }
    if (entry.first == *state->head) {
      std::string rp = repo->empty() ? p : p.substr(repo->size() + 1);
      if (auto it = entry.second.find(rp); it != entry.second.end()) {
        auto bytes = target.bytes();
        if (git::blob_matches(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), it->second))
          tag.blob = it->second;
      }
    }
  }
  return tag;
}

void EngineImpl::capture_one(const DuePath& d, Instant) {
  const std::string& p = d.path;
  std::string abs = absolute_path(root_, p);
  auto row_r = db_.file_row(p);
  std::optional<state::FileRow> row = row_r ? *row_r : std::nullopt;

  auto verdict = scanner_->classify(abs);
  if (!verdict) {
    error(p, verdict.error().text());
    return defer_path(d, reasons::kNotLookedAt);
  }
  std::optional<Stat> st;
  if (verdict->kind == scan::Verdict::Kind::SyncedFile) {
    auto s = stat_file(abs);
    if (!s) {
      error(p, s.error().message());
      return defer_path(d, reasons::kNotLookedAt);
    }
    st = *s;
  }
  bool moved = moved_aside_.erase(p) > 0;
  if (!st && row && verdict->kind == scan::Verdict::Kind::Excluded && verdict->reason &&
      verdict->reason->kind == scan::ExclusionReason::Kind::Link && platform::is_mount_point(verdict->at)) {
    emit(Event{events::Skipped{p, std::string(reasons::kMountedOver)}});
    return;
  }
  if (!st) {
    if (!row) {
      if (!moved) emit(Event{events::ShortLived{p}});
      return;
    }
    // A path is gone only while the root is the folder it was in.
    if (!root_in_place()) {
      settle_.reinsert(p, d.group, clock_->now());
      return;
    }
    // Only the letter case changed: the new spelling moves the row and
    // announces this one's deletion itself, once its content is with the
    // writer.
    if (!row->deleted) {
      if (auto now_spelled = respelled_on_disk(p)) {
        // A spelling with a live row of its own is another file.
        auto its = db_.stored_path(*now_spelled);
        bool own = its && *its && **its == *now_spelled && **its != p;
        if (own) {
          auto r = db_.file_row(*now_spelled);
          own = r && *r && !(*r)->deleted;
        }
        if (!own) {
          respelled_from_[*now_spelled] = p;
          note_local_change(*now_spelled, clock_->now());
          return;
        }
      }
    }
    burst_deletions_.push_back({d, row->vv});
    return;
  }
  // Every other computer refuses such a name: it would stay here alone while
  // the folder looks in step.
  if (auto unsafe = sync::check_safe_path(p)) {
    emit(Event{events::Skipped{p, std::string(*unsafe)}});
    return;
  }
  if (auto twin = case_twin(p, row)) {
    // Not listed as spelled, yet there: a disk that takes both spellings as
    // one name found the file under the listed one, which is where it is.
    if (!listed_as(p)) {
      respelled_from_[*twin] = p;
      note_local_change(*twin, clock_->now());
      return;
    }
    emit(Event{events::Skipped{p, std::string(reasons::kCaseTwin) + *twin}});
    return;
  }
  if (repo_busy(d.group)) return defer_path(d, reasons::kGitWorking);
  if (writer_) {
    if (auto q = db_.cached("SELECT EXISTS (SELECT 1 FROM inbox WHERE path = ?1 AND held IS NULL)")) {
      auto waiting = state::query_exists(*q, p);
      if (waiting && *waiting) return defer_path(d, reasons::kIncoming);
    }
  }
  bool is_new = !row || row->deleted;

  // A change of letter case only: the row moves to the new spelling and the
  // old one is announced deleted. The deletion is queued last, once the row
  // carries a vector that dominates it, the new spelling's content is with
  // the writer and the row holds the new spelling: a failure at any step
  // before leaves no deletion that could remove the live file elsewhere.
  bool renamed = false;
  std::optional<std::string> old_spelling;
  int64_t renamed_at = 0;
  store::VersionVector deletion_vv;
  // A rename to another spelling of one name that the state tells apart
  // (another Unicode form, letter case beyond ASCII): the old one has a row
  // of its own, which ends deleted under a vector that this capture's
  // version dominates.
  std::optional<store::VersionVector> form_renamed_vv;
  if (is_new) {
    if (auto old = form_respelling_of(p)) {
      auto old_row = db_.file_row(*old);
      if (old_row && *old_row && !(*old_row)->deleted) {
        renamed_at = wall_ms();
        form_renamed_vv = store::VersionVector::bump((*old_row)->vv, device_id_, renamed_at);
        deletion_vv = *form_renamed_vv;
        renamed = true;
        old_spelling = *old;
        is_new = false;
        respelled_from_.erase(p);
      }
    }
  } else {
    auto stored = db_.stored_path(p);
    if (stored && *stored && **stored != p) {
      auto spelled = sync::disk_spelling(root_, p);
      if (spelled && *spelled == p) {
        int64_t at = wall_ms();
        store::VersionVector vvd = store::VersionVector::bump(row->vv, device_id_, at);
        if (auto m = db_.merge_file_vv(p, vvd); !m) {
          error(p, m.error().display());
        } else {
          renamed = true;
          old_spelling = **stored;
          renamed_at = at;
          deletion_vv = vvd;
          row->vv = vvd;
          row->uploaded = false;
        }
      }
    }
  }

  if (!renamed && edited_in_place_.erase(p) == 0 && unchanged_since_capture(p, st->size, st->modified_ns)) return;

  if (is_new && !own_conflict_copies_.contains(p) && d.first_change) {
    Instant until = *d.first_change + settle_.options().new_file_wait;
    if (clock_->now() < until) return settle_.requeue_at(d, until);
  }

  auto target = staging_file(writer_ != nullptr, st->size, staging_dir_, memory_capture_limit_);
  if (!target) return error(p, "staging: " + target.error().message());

  auto written = written_since_.find(p);
  const bool read_while_written =
      written != written_since_.end() &&
      (written->second.tries >= kWrittenTries || clock_->boot_now().since(written->second.since) >= kWrittenWait);
  auto outcome = gentle::read(
      *files_, abs, [&](std::span<const uint8_t> b) { return target->write(b); },
      read_while_written ? gentle::WhileWritten::Read : gentle::WhileWritten::Wait);
  // A file read without a lease stays known as written: its writer (a log's)
  // most likely keeps it open, and the next read goes ahead at once.
  if (!outcome || (outcome->kind == gentle::GentleRead::Kind::Complete && !read_while_written))
    written_since_.erase(p);
  if (!outcome) {
    if (outcome.error() == std::errc::no_such_file_or_directory) {
      if (root_in_place()) return capture_deletion(p);
      return settle_.reinsert(p, d.group, clock_->now());
    }
    if (auto no_room = no_room_for_staging(outcome.error(), st->size)) return defer_path(d, *no_room);
    if (d.defers < kReadTries) {
      error(p, outcome.error().message());
      settle_.defer(d, clock_->now());
    } else {
      error(p, outcome.error().message() + "; giving up until it changes again");
    }
    return;
  }
  switch (outcome->kind) {
    case gentle::GentleRead::Kind::Needed: return defer_path(d, reasons::kNeeded);
    case gentle::GentleRead::Kind::Held: return defer_path(d, reasons::kHeld);
    case gentle::GentleRead::Kind::Writing: {
      ++written_since_.try_emplace(p, WrittenSince{clock_->boot_now(), 0}).first->second.tries;
      return defer_path(d, reasons::kWriting);
    }
    case gentle::GentleRead::Kind::Changed: return defer_path(d, reasons::kChanged);
    case gentle::GentleRead::Kind::OnlineOnly: return emit(Event{events::Skipped{p, std::string(reasons::kOnlineOnly)}});
    case gentle::GentleRead::Kind::Complete: break;
  }
  uint64_t size2 = outcome->size;
  int64_t mtime2 = state::system_time_ns(outcome->modified);
  state::Hash hash = target->hash();

  auto row2_r = db_.file_row(p);
  std::optional<state::FileRow> row2 = row2_r ? *row2_r : std::nullopt;
  state::VersionStamp stamp;
  bool handed = false;
  bool fresh_version = true;
  auto unrecorded = unrecorded_captures_.find(p);
  if (row2 && !row2->deleted && row2->hash == hash && !renamed) {
    stamp = {row2->vv, row2->author, row2->at_ms, row2->git};
    handed = row_uploaded_or_pending(p, *row2);
    fresh_version = false;
  } else if (unrecorded != unrecorded_captures_.end() && unrecorded->second.hash == hash && !renamed &&
             (!row2 || store::VersionVector::compare(unrecorded->second.stamp.vv, row2->vv) == store::VvOrder::Newer)) {
    // Handed to the writer by a pass whose rows were not committed: the
    // same content is that version, which may be in the vault by now.
    stamp = unrecorded->second.stamp;
    handed = true;
  } else {
    int64_t at = wall_ms();
    store::VersionVector base = row2 ? row2->vv : store::VersionVector();
    if (form_renamed_vv) base = store::VersionVector::merge(base, *form_renamed_vv);
    stamp = {store::VersionVector::bump(base, device_id_, at), device_id_, at, git_tag(p, *target)};
  }

  if (!handed && writer_) {
    auto r = stage_and_chunk(*target, *writer_, VersionFields{p, size2, mtime2, hash, stamp}, stop_);
    // Stopped: the next start finds the file unrecorded and captures it.
    if (!r && stopping()) return;
    if (!r) return error(p, "upload: " + r.error().display());
    in_flight_[p] = stamp.vv;
    handed_to_writer();
  }
  if (writer_ && (!handed || unrecorded != unrecorded_captures_.end())) pass_handed_.insert_or_assign(p, Handed{hash, stamp});

  if (auto r = db_.record_capture(p, static_cast<int64_t>(size2), mtime2, hash, stamp, st->inode, st->changed_ns); !r)
    return error(p, r.error().display());
  if (form_renamed_vv) {
    auto gone = db_.record_local_deletion(*old_spelling, state::VersionStamp{*form_renamed_vv, device_id_, renamed_at, std::nullopt});
    if (!gone) return error(*old_spelling, gone.error().display());
  }
  // Its upload was recorded while the row did not say so yet.
  if (unrecorded != unrecorded_captures_.end() && writer_ && !in_flight_.contains(p) && stamp.vv == unrecorded->second.stamp.vv)
    (void)db_.mark_uploaded(p, hash, stamp.vv);
  if (old_spelling && writer_) {
    writer_->record_deletion(*old_spelling, deletion_vv, renamed_at);
    handed_to_writer();
  }
  if (inbox_rows_ > 0) {
    (void)db_.release_held(p);
    inbox_due_ms_ = 0;
  }
  own_conflict_copies_.erase(p);
  if (fresh_version) emit(Event{events::Captured{p, size2}});
}

}  // namespace kr::engine
