#include "engine/lib/engine_impl.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/time_text.h"
#include "engine/lib/location.h"
#include "engine/maintain/store_vault.h"
#include "engine/state/keys.h"
#include "engine/sync/inbox.h"
#include "engine/sync/paths.h"
#include "platform/private_file.h"
#include "store/writer/bounded_storage.h"

namespace kr::engine {

namespace {

// The writer's clocks run on the engine's, so a test that moves the engine's
// time also moves the writer's commit delay, and one that puts the engine to
// sleep moves the writer's refresh limit.
class EngineUploadClock final : public store::UploadClock {
 public:
  explicit EngineUploadClock(Clock& clock) : clock_(clock) {}
  Instant now() override { return Instant(since_origin(clock_.now())); }
  BootInstant boot_now() override { return BootInstant(since_origin(clock_.boot_now())); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  static std::chrono::nanoseconds since_origin(engine::Instant t) {
    return std::chrono::seconds(t.secs) + std::chrono::nanoseconds(t.nanos);
  }
  Clock& clock_;
};

// How long a stopping engine gives its writer to store what is queued.
constexpr Duration kStoppedFinish = Duration::seconds(3);

std::chrono::milliseconds to_ms(Duration d) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(d.total_millis_saturated(), INT64_MAX)));
}

EngineError db_error(const state::Error& e) { return {EngineError::Kind::Other, e.display()}; }

}  // namespace

EngineImpl::EngineImpl(EngineOptions& o, EventCallback callback, state::StateDb db, std::vector<platform::FileLock> locks,
                       ClaimedRoot claimed_root)
    : locks_(std::move(locks)),
      root_(o.root),
      claimed_root_(std::move(claimed_root)),
      state_path_(o.state_path),
      staging_dir_((std::filesystem::path(o.state_path).parent_path() / "staging").string()),
      clock_(o.clock ? o.clock : &steady_clock()),
      files_(o.files ? o.files : &platform::system_lease_fs()),
      memory_capture_limit_(o.memory_capture_limit),
      stop_(o.stop),
      db_(std::move(db)),
      callback_(std::move(callback)),
      settle_(o.settle),
      scanner_(std::make_unique<scan::Scanner>(o.root)),
      vault_link_(std::move(o.vault)),
      commit_delay_(o.commit_delay),
      finish_timeout_(o.finish_timeout),
      pull_interval_(o.pull_interval),
      loop_cap_(o.loop_cap),
      fetch_interval_(o.fetch_interval),
      compaction_min_segments_(o.compaction_min_segments),
      condemned_interval_(o.condemned_interval),
      cleanup_interval_(o.cleanup_interval),
      compaction_interval_(o.compaction_interval),
      gc_(o.gc),
      storage_limits_(o.storage_limits),
      upload_limits_(o.upload_limits),
      last_activity_(clock_->now()) {}

EngineImpl::~EngineImpl() = default;

EngineResult<std::unique_ptr<Engine>> Engine::open(EngineOptions options, EventCallback callback) {
  auto engine = EngineImpl::open(std::move(options), std::move(callback));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

EngineResult<std::unique_ptr<EngineImpl>> EngineImpl::open(EngineOptions options, EventCallback callback) {
  std::error_code ec;
  if (!std::filesystem::is_directory(options.root, ec)) {
    // A drive's mount point often goes with the drive: say what to do then.
    const bool there = std::filesystem::symlink_status(options.root, ec).type() != std::filesystem::file_type::not_found;
    return std::unexpected(EngineError{EngineError::Kind::NotFound,
                                       options.root + (there ? " is not a folder"
                                                             : " is not there: if it is on a drive, connect the drive")});
  }
  // An empty text would open a temporary database that forgets everything.
  if (options.state_path.empty())
    return std::unexpected(
        EngineError{EngineError::Kind::Other, "there is no folder for application data: set HOME or XDG_DATA_HOME"});

  // One engine per folder: a second one would share the device id and race
  // the first for journal sequence numbers. Two locks, taken before the
  // state is touched and held for the engine's whole life: one named by the
  // folder's real path, which every name of the folder leads to, taken
  // before the state folder is made; and the state folder's own, which every
  // engine on this state takes wherever the root's links lead at the time.
  std::filesystem::path state_dir = std::filesystem::path(options.state_path).parent_path();
  if (state_dir.empty()) state_dir = ".";
  const std::string folder_lock_path = engine_lock_path(options.root, options.state_path);
  const std::string locks_dir = std::filesystem::path(folder_lock_path).parent_path().string();
  std::vector<platform::FileLock> locks;
  auto take = [&](const std::string& lock_path) -> EngineResult<void> {
    auto lock = platform::FileLock::try_exclusive(lock_path);
    if (!lock && lock.error() == std::errc::resource_unavailable_try_again)
      return std::unexpected(EngineError{EngineError::Kind::Other, std::string(kAnotherEngine)});
    if (!lock)
      return std::unexpected(EngineError{EngineError::Kind::Other, "locking " + lock_path + ": " + lock.error().message()});
    locks.push_back(std::move(*lock));
    return {};
  };
  if (std::error_code made = platform::make_private_dirs(locks_dir))
    return std::unexpected(EngineError{EngineError::Kind::Other, "making " + locks_dir + " private: " + made.message()});
  if (auto taken = take(folder_lock_path); !taken) return std::unexpected(std::move(taken.error()));
  if (std::error_code made = make_state_folder(options.state_path))
    return std::unexpected(EngineError{EngineError::Kind::Other, "making " + state_dir.string() + " private: " + made.message()});
  if (auto taken = take((state_dir / "engine.lock").string()); !taken) return std::unexpected(std::move(taken.error()));

  auto db = state::open(options.state_path);
  if (!db) return std::unexpected(db_error(db.error()));

  // Whatever an earlier run left in staging is of no use now.
  std::string staging = (std::filesystem::path(options.state_path).parent_path() / "staging").string();
  for (auto it = std::filesystem::directory_iterator(staging, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
  }

  if (options.vault) {
    const std::string& id = options.vault->vault->repo_id;
    auto stored = db->meta_get("repo_id");
    if (!stored) return std::unexpected(db_error(stored.error()));
    // Another vault, or a folder tied anew (tying an untied folder forgets
    // the id): a fresh start, where the old baseline counts for nothing, and
    // this device's own journal there is read like any other's.
    if (!*stored || **stored != id) {
      if (auto r = db->execute_batch("DELETE FROM cursors; DELETE FROM inbox; DELETE FROM gc_seen; DELETE FROM files;");
          !r)
        return std::unexpected(db_error(r.error()));
      if (auto r = db->cursor_set(state::kOwnJournalCursor, options.vault->device_id, 0); !r)
        return std::unexpected(db_error(r.error()));
      if (auto r = db->meta_set("repo_id", id); !r) return std::unexpected(db_error(r.error()));
      // The folder added is the folder: with no baseline, nothing of it can
      // read as deleted.
      if (auto r = db->meta_delete(state::meta::root_identity); !r) return std::unexpected(db_error(r.error()));
    }
  }

  // Before anything reads the folder, and once a state tied to another vault
  // forgot its files: an empty mount point or another folder in the root's
  // place would look like every file deleted.
  auto claimed = claim_root(options.root, *db);
  if (!claimed) return std::unexpected(EngineError{EngineError::Kind::Other, std::move(claimed.error())});

  // The folder status reads these totals on every poll of the page; counting
  // the rows there would cost a scan of the whole table each time.
  if (auto r = db->keep_file_totals(); !r) return std::unexpected(db_error(r.error()));

  int64_t rows = 0;
  {
    auto st = db->prepare("SELECT COUNT(*) FROM inbox");
    if (!st) return std::unexpected(db_error(st.error()));
    auto count = state::query_count(*st);
    if (!count) return std::unexpected(db_error(count.error()));
    rows = *count;
  }  // the statement goes before the connection moves into the engine

  std::unique_ptr<EngineImpl> engine(new EngineImpl(options, std::move(callback), std::move(*db), std::move(locks), std::move(*claimed)));
  engine->inbox_rows_ = static_cast<uint64_t>(rows);
  return engine;
}

EngineResult<void> EngineImpl::start() {
  if (!vault_link_) return {};
  VaultLink link = std::move(*vault_link_);
  vault_link_.reset();
  device_id_ = link.device_id;
  device_name_ = link.device_name;
  // The writer bounds its own calls; what this thread and the maintenance
  // thread ask of the vault goes through a view whose every call ends
  // within a time limit, so that a hung storage only delays the next pass
  // and no cleanup stalls in a call for longer than its hold on the vault.
  std::shared_ptr<const store::Vault> shared = link.vault;
  vault_ = std::make_shared<const store::Vault>(store::Vault{
      shared->repo_id,
      std::make_unique<store::BoundedStorage>(std::shared_ptr<store::Storage>(shared, shared->storage.get()), storage_limits_),
      shared->keys, shared->master_key});

  if (auto r = vault_->register_device(device_id_, device_name_); !r)
    error("", "registering this device: " + r.error().display());

  upload_clock_ = std::make_shared<EngineUploadClock>(*clock_);
  store::WriterOptions wo;
  wo.clock = upload_clock_;
  wo.limits = upload_limits_;
  auto writer = store::Writer::create(shared, device_id_, {}, wo);
  if (!writer) return std::unexpected(EngineError{EngineError::Kind::Other, writer.error().display()});
  (*writer)->set_refresh_limit(gc_.grace / 2);
  writer_ = std::move(*writer);

  load_chunk_index();
  build_versions();
  pull();
  start_maintenance(vault_);
  return {};
}

// The versions table is built from the vault's history once per database;
// a database that has seen nothing has nothing to build.
void EngineImpl::build_versions() {
  auto ready = db_.meta_get(state::meta::versions_ready);
  if (!ready || *ready) return;
  auto cursor = db_.has_journal_cursor();
  auto totals = db_.tracked_totals();
  bool history = (cursor && *cursor) || (totals && totals->first > 0);
  if (history) {
    auto scan = vault_->scan_index();
    if (!scan) return error("", "reading the version history: " + scan.error().display());
    report_damaged("reading the version history", scan->damaged);
    struct Entry {
      const store::FileVersion* version;
      std::optional<std::pair<int64_t, std::string>> replacement;
    };
    auto [versions, replaced] = store::Scan::drain_versions(scan->versions, scan->replaced);
    std::vector<Entry> entries;
    entries.reserve(versions.size() + replaced.size());
    for (const store::FileVersion& v : versions) entries.push_back({&v, std::nullopt});
    for (const store::Replaced& r : replaced)
      entries.push_back({&r.version, std::pair<int64_t, std::string>{r.replaced_ms, r.by}});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.version->at_ms < b.version->at_ms; });
    (void)db_.execute_batch("BEGIN IMMEDIATE");
    for (const Entry& e : entries) {
      if (auto r = db_.record_version(*e.version, e.replacement); !r) {
        (void)db_.execute_batch("COMMIT");
        return error(e.version->path, r.error().display());
      }
    }
    (void)db_.execute_batch("COMMIT");
    if (auto keep = vault_->keep_period(gc_.keep))
      (void)db_.prune_versions(store::history_cutoff_ms(wall_ms(), *keep));
  }
  (void)db_.meta_set(state::meta::versions_ready, "1");
}

void EngineImpl::start_maintenance(std::shared_ptr<const store::Vault> shared) {
  MaintenanceConfig config;
  config.device_id = device_id_;
  config.device_name = device_name_;
  config.state_path = state_path_;
  config.root = root_;
  config.loop_cap = loop_cap_;
  config.fetch_interval = fetch_interval_;
  config.compaction_min_segments = compaction_min_segments_;
  config.condemned_interval = condemned_interval_;
  config.cleanup_interval = cleanup_interval_;
  config.compaction_interval = compaction_interval_;
  config.gc = gc_;
  config.vault = std::make_shared<maintain::CleanupVault>(std::move(shared));
  maintenance_.emplace(maintain::spawn(std::move(config)));
}

void EngineImpl::shutdown() {
  if (maintenance_) {
    maintenance_->stop();
    maintenance_.reset();
  }
  // A copy of the folder made while the engine ran is older from now on.
  if (!stop_reason_) mark_generation(root_, claimed_root_, db_);
  if (!writer_) return;
  std::unique_ptr<store::Writer> writer = std::move(writer_);
  // A stop the runner asked for (a pause, a removal, a quit) ends within
  // seconds, whatever is on its way up: what the writer has not stored by
  // then is not recorded, and the next start captures it again.
  const Duration budget = stopping() ? std::min(finish_timeout_, kStoppedFinish) : finish_timeout_;
  auto reports = writer->finish(to_ms(budget));
  writer_pending_ = 0;
  writer_pending_since_.reset();
  if (!reports) {
    error("", "upload: " + reports.error().display());
    return;
  }
  record_uploads(std::move(*reports));
}

void EngineImpl::write_status(bool final) {
  Instant now = clock_->now();
  if (!final) {
    if (status_checked_at_ && now.since(*status_checked_at_) < Duration::seconds(1)) return;
    status_checked_at_ = now;
  }
  std::string hot;
  for (const std::string& g : settle_.hot_groups()) {
    if (!hot.empty()) hot += '\n';
    hot += g;
  }
  std::vector<std::string> values = {root_, std::to_string(settle_.pending()), std::to_string(upload_queue()),
                                     std::to_string(inbox_rows_), hot, unwatched_notice()};
  std::string heartbeat = "0";
  if (!final) {
    if (status_last_ && *status_last_ == values && status_written_at_ &&
        now.since(*status_written_at_) < kStatusBeat)
      return;
    heartbeat = std::to_string(wall_ms());
  }
  const int64_t changes_before = db_.changes_made();
  (void)db_.execute_batch("BEGIN IMMEDIATE");
  for (size_t i = 0; i < values.size(); ++i) (void)db_.status_set(kStatusKeys[i], values[i]);
  (void)db_.status_set("heartbeat_ms", heartbeat);
  (void)db_.execute_batch("COMMIT");
  status_written_at_ = now;
  status_last_ = std::move(values);
  if (changes_told_ == changes_before) changes_told_ = db_.changes_made();
}

Duration EngineImpl::idle_wait() {
  // Reports of the upload thread, the inbox and queued walks are taken by
  // passes: while any is under way the passes come as often as ever.
  if (writer_pending_ > 0 || !in_flight_.empty() || inbox_rows_ > 0 || !rescan_queue_.empty() ||
      !burst_held_.empty() || stop_reason_)
    return kBusyWait;
  const Instant now = clock_->now(), boot = clock_->boot_now();
  // What is left of `every` once `since` passed; zero when it is due.
  auto left = [](Duration every, Duration since) { return (Instant{} + every).since(Instant{} + since); };
  Duration wait = kStatusBeat;
  auto upto = [&](Duration d) { wait = std::min(wait, d); };
  if (status_written_at_) upto(left(kStatusBeat, now.since(*status_written_at_)));
  if (vault_) {
    if (!last_pull_) return Duration{};
    upto(left(sync::pull_wait(pull_interval_, now.since(last_activity_)), now.since(*last_pull_)));
    if (writer_ && condemned_checked_at_) upto(left(condemned_interval_, boot.since(*condemned_checked_at_)));
  }
  if (inbox_due_ms_) upto(Duration::millis(static_cast<uint64_t>(std::max<int64_t>(*inbox_due_ms_ - wall_ms(), 0))));
  if (!repo_roots_.empty() && git_checked_at_) upto(left(kGitCheckEvery, now.since(*git_checked_at_)));
  if (full_walk_at_) upto(left(kFullWalkEvery, boot.since(*full_walk_at_)));
  return wait;
}

std::string EngineImpl::unwatched_notice() const {
  if (unwatched_.empty()) return {};
  const size_t n = unwatched_.size();
  const bool limit = std::any_of(unwatched_.begin(), unwatched_.end(), [](const auto& u) {
    return u.second.find("fs.inotify.max_user_watches") != std::string::npos;
  });
  std::string what = unwatched_.contains("") ? std::string("This folder is")
                     : n == 1                ? std::string("1 folder inside it is")
                                             : std::to_string(n) + " folders inside it are";
  return what + " not watched for changes" +
         (limit ? " (the system's limit of folder watches is reached)" : "") +
         ", so changes there are found by walking it every few minutes" +
         (limit ? "; raise fs.inotify.max_user_watches to watch it again" : "");
}

void EngineImpl::requeue_unuploaded() {
  if (!writer_) return;
  auto rows = db_.unuploaded_paths();
  if (!rows) return error("", rows.error().display());
  for (const auto& [path, deleted] : *rows) requeue_path(path);
}

void EngineImpl::emit(Event event) {
  EventLogEntry e = event.to_log_entry();
  (void)db_.log_append(e.kind, e.path, e.detail);
  if (callback_) callback_(event);
}

void EngineImpl::error(std::string_view path, std::string message) {
  emit(Event{events::ErrorEvent{std::string(path), std::move(message)}});
}

bool EngineImpl::commit_pass(std::optional<std::string> failure) {
  if (!failure) {
    if (!db_.in_transaction()) {
      // SQLite may end a transaction itself on a full disk: what ran after
      // that was each recorded on its own, so only a pass without such a
      // failure may count.
      failure = std::string(kStateUnwritable) + "the transaction was given up";
    } else if (auto c = db_.execute_batch("COMMIT"); !c) {
      failure = std::string(kStateUnwritable) + c.error().display();
    }
  }
  if (!failure) {
    state_unwritable_.reset();
    state_failures_ = 0;
    state_retry_at_.reset();
    return true;
  }
  if (db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
  state_retry_at_ = clock_->now() + Duration::millis(static_cast<uint64_t>(sync::backoff_ms(state_failures_)));
  ++state_failures_;
  if (state_unwritable_ != failure) {
    state_unwritable_ = failure;
    error("", *failure);
  }
  return false;
}

bool EngineImpl::state_waiting() const { return state_retry_at_ && clock_->now() < *state_retry_at_; }

bool EngineImpl::root_in_place() {
  if (stop_reason_) return false;
  auto moved = root_moved(root_, claimed_root_);
  if (!moved) return true;
  stop_reason_ = std::move(*moved);
  error("", *stop_reason_);
  return false;
}

int64_t EngineImpl::wall_ms() const { return std::max<int64_t>(kr::now_ms(), 0); }

void EngineImpl::handed_to_writer() {
  if (writer_pending_++ == 0) writer_pending_since_ = clock_->now();
}

void EngineImpl::upload_tick() {
  if (!writer_) return;
  store::Result<void> committed;
  if (writer_pending_ > 0 && writer_pending_since_ && clock_->now().since(*writer_pending_since_) >= commit_delay_) {
    committed = writer_->commit_if_due(to_ms(commit_delay_));
    writer_pending_ = 0;
    writer_pending_since_.reset();
  }
  auto reports = writer_->take_reports();
  if (!committed) error("", "upload: " + committed.error().display());
  record_uploads(std::move(reports));
}

void EngineImpl::record_uploads(std::vector<store::UploadReport> reports) {
  // Reports whose records the state database refused come first, in order.
  if (!unrecorded_reports_.empty()) {
    reports.insert(reports.begin(), std::make_move_iterator(unrecorded_reports_.begin()),
                   std::make_move_iterator(unrecorded_reports_.end()));
    unrecorded_reports_.clear();
  }
  if (reports.empty()) return;
  if (state_waiting()) {
    unrecorded_reports_ = std::move(reports);
    return;
  }
  // Nothing counts as uploaded before its row says so: the in-flight entries
  // go, and the reports are told, only once the records are committed.
  (void)db_.execute_batch("BEGIN IMMEDIATE");
  for (store::UploadReport& report : reports) {
    if (auto* c = std::get_if<store::UploadReport::Committed>(&report.value)) {
      for (const store::FileVersion& v : c->versions) {
        std::optional<state::Hash> hash;
        if (!v.deleted) hash = sync::hash_from_hex(v.hash);
        auto marked = db_.mark_uploaded(v.path, hash, v.vv);
        state::Result<void> recorded = marked ? db_.record_version(v) : marked;
        if (!recorded) error(v.path, recorded.error().display());
      }
    } else if (auto* rc = std::get_if<store::UploadReport::Recapture>(&report.value)) {
      for (const store::FileVersion& v : rc->versions)
        if (auto st = db_.cached("UPDATE files SET uploaded = 0 WHERE path = ?1"); st && st->bind(v.path))
          (void)st->run();
    }
  }
  if (!commit_pass()) {
    unrecorded_reports_ = std::move(reports);
    return;
  }
  for (store::UploadReport& report : reports) {
    if (auto* r = std::get_if<store::UploadReport::Retrying>(&report.value)) {
      emit(Event{events::UploadRetry{r->error, r->attempt}});
    } else if (auto* c = std::get_if<store::UploadReport::Committed>(&report.value)) {
      commits_since_pull_ = true;
      for (const store::FileVersion& v : c->versions)
        if (auto it = in_flight_.find(v.path); it != in_flight_.end() && it->second == v.vv) in_flight_.erase(it);
      if (!c->journal_written && c->versions.empty()) continue;  // a pack sent ahead of its commit
      emit(Event{events::Uploaded{c->seq, c->versions.size(), c->pack_bytes}});
    } else if (auto* rc = std::get_if<store::UploadReport::Recapture>(&report.value)) {
      for (const store::FileVersion& v : rc->versions) {
        in_flight_.erase(v.path);
        requeue_path(v.path);
      }
      emit(Event{events::UploadRetry{
          std::to_string(rc->versions.size()) + " changes relied on data cleanup removed; uploading them again", 0}});
    }
  }
}

}  // namespace kr::engine
