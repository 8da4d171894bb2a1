// One synced folder's engine: it keeps the folder and its vault in step. The
// folder runner owns it on one thread and drives it:
//
//   auto engine = Engine::open(std::move(options), callback);   // or EngineError
//   auto watcher = Watcher::start(root, std::move(tx));
//   engine->start();
//   engine->scan(root, false); engine->inbox_pass(); engine->requeue_unuploaded();
//   loop:  engine->rescan_pending(); engine->inbox_pass(); engine->capture();
//          engine->upload_tick(); engine->pull_if_due(); engine->refresh();
//          engine->write_status(false);
//          wait up to runner_wait(settle.next_deadline()) for watch events
//          -> engine->on_watch_event(event)
//   engine->shutdown(); engine->write_status(true);
//
// Steps never fail toward the runner: failures become error events and the
// next pass goes on. Only open and start return errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/git/head.h"
#include "engine/git/roots.h"
#include "engine/lib/event.h"
#include "engine/lib/options.h"
#include "engine/lib/staging.h"
#include "engine/maintain/maintenance.h"
#include "engine/maintain/message.h"
#include "engine/settle/settle.h"
#include "engine/state/state_db.h"
#include "engine/sync/apply.h"
#include "engine/sync/pull.h"
#include "engine/watch/watcher.h"
#include "scan/scanner.h"
#include "store/restore/reader.h"
#include "store/writer/writer.h"

namespace kr::engine {

struct EngineError {
  enum class Kind { Other, NotFound };
  Kind kind = Kind::Other;
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// Status texts in the order they are written.
inline constexpr std::string_view kStatusKeys[] = {"root", "pending", "upload_queue", "inbox", "hot"};

// The reasons capture gives for putting a path back or leaving it.
namespace reasons {
inline constexpr std::string_view kNotLookedAt = "it could not be looked at";
inline constexpr std::string_view kGitWorking = "git is working in this repository";
inline constexpr std::string_view kIncoming = "a change from another device is being applied";
inline constexpr std::string_view kNeeded = "another program needed it";
inline constexpr std::string_view kHeld = "another program holds it exclusively";
inline constexpr std::string_view kChanged = "it changed while being read";
inline constexpr std::string_view kOnlineOnly = "online-only in another sync app; reading it would download it";
// A folder of this system can hold two names that differ only in letter case;
// the vault cannot (it is shared with computers that fold case).
inline constexpr std::string_view kCaseTwin = "differs only in letter case from ";
}  // namespace reasons

class Engine {
 public:
  static EngineResult<std::unique_ptr<Engine>> open(EngineOptions options, EventCallback callback);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- lifecycle ---
  EngineResult<void> start();
  void shutdown();
  void write_status(bool final);
  void requeue_unuploaded();
  void emit(Event event);

  // --- the runner's pass, in its order ---
  void rescan_pending();
  void inbox_pass();
  void capture();
  void upload_tick();
  void pull_if_due();
  void pull();
  void refresh();

  // --- local changes ---
  void scan(const std::string& subtree, bool notify);
  void on_watch_event(const WatchEvent& event);
  void note_local_change(const std::string& path, Instant at);
  void note_removed_subtree(const std::string& path, Instant at);
  std::string group_of(std::string_view path) const;

  // --- capture's parts ---
  void defer_path(const DuePath& due, std::string_view reason);
  void capture_deletion(const std::string& path);
  void requeue_path(const std::string& path);
  bool unchanged_since_capture(const std::string& path, uint64_t size, int64_t modified_ns);
  bool row_uploaded_or_pending(const std::string& path, const state::FileRow& row) const;
  static std::expected<StagingTarget, std::error_code> staging_file(bool writer_present, uint64_t size,
                                                                   const std::string& staging_dir);
  struct VersionFields {
    std::string path;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    state::Hash hash{};
    state::VersionStamp stamp;
  };
  static store::Result<void> stage_and_chunk(StagingTarget& target, store::Writer& writer,
                                             const VersionFields& version);
  std::optional<std::vector<uint8_t>> read_gently(const std::string& abs);
  std::optional<blake3::Digest> read_gently_hashed(const std::string& abs);
  void record_uploads(std::vector<store::UploadReport> reports);

  // --- the vault side: chunk index, pull, refresh ---
  void load_chunk_index();
  store::Result<void> read_index_segments(const store::Vault& vault, const std::string& device);
  std::string device_name(std::string_view id) const;
  void mark_for_reupload(const std::string& path, const store::VersionVector& vv);
  // A message of the maintenance thread, as the refresh handles it.
  void on_maintenance_message(MaintenanceMessage message);

  // --- the inbox pass's parts ---
  enum class Outcome { Done, Retry, Held, LocalEditPending, Failed };
  struct ApplyOutcome {
    Outcome kind = Outcome::Done;
    std::string text;  // retry reason, held reason or error text
    std::string repo;  // Held
    uint64_t hold_ms = 0;
    static ApplyOutcome done() { return {}; }
    static ApplyOutcome retry(std::string_view r) { return {Outcome::Retry, std::string(r), {}, 0}; }
    static ApplyOutcome failed(std::string t) { return {Outcome::Failed, std::move(t), {}, 0}; }
  };
  ApplyOutcome apply_version(const store::FileVersion& v, const std::string& local,
                             const std::optional<state::FileRow>& row, store::VvOrder order,
                             store::restore::Reader& reader);
  ApplyOutcome write_applied(const store::FileVersion& v, const state::VersionStamp& stamp, const sync::Expect& expect,
                             store::restore::Reader& reader);
  ApplyOutcome write_beside(const store::FileVersion& v, const std::string& copy, store::restore::Reader& reader);
  std::optional<ApplyOutcome> git_hold_reason(const store::FileVersion& v);
  bool git_tag_present(std::string_view path, const std::optional<store::GitTag>& tag);

  // --- read access (status, tests, the later steps) ---
  const std::string& root() const { return root_; }
  const std::string& state_path() const { return state_path_; }
  const std::string& staging_dir() const { return staging_dir_; }
  const std::string& device_id() const { return device_id_; }
  state::StateDb& db() { return db_; }
  Settle& settle() { return settle_; }
  Clock& clock() { return *clock_; }
  store::Writer* writer() { return writer_.get(); }
  bool maintenance_running() const { return maintenance_ && maintenance_->has_thread(); }
  const std::set<std::string>& repo_roots() const { return repo_roots_; }
  const std::set<std::string>& repos_touched() const { return repos_touched_; }
  const std::set<std::string, scan::ComponentLess>& rescan_queue() const { return rescan_queue_; }
  const std::unordered_map<std::string, store::VersionVector>& in_flight() const { return in_flight_; }
  std::set<std::string>& own_conflict_copies() { return own_conflict_copies_; }
  uint64_t upload_queue() const { return writer_ ? writer_pending_ : 0; }
  uint64_t inbox_rows() const { return inbox_rows_; }
  std::optional<int64_t> inbox_due_ms() const { return inbox_due_ms_; }
  std::optional<Instant> last_pull() const { return last_pull_; }
  const sync::ChunkTable& chunk_index() const { return chunk_index_; }

 private:
  Engine(EngineOptions& options, EventCallback callback, state::StateDb db);

  void error(std::string_view path, std::string message);
  void capture_one(const DuePath& due, Instant start);
  std::optional<std::string> case_twin(std::string_view path);
  std::optional<store::GitTag> git_tag(const std::string& path, const StagingTarget& target);
  bool repo_busy(std::string_view group);
  int64_t wall_ms() const;
  void handed_to_writer();
  ApplyOutcome write_version(const store::FileVersion& v, const std::string& rel, const sync::Expect& expect,
                             store::restore::Reader& reader);
  ApplyOutcome apply_concurrent(const store::FileVersion& v, const std::string& local, const state::FileRow& row,
                                const state::VersionStamp& stamp, const sync::DiskEntry& seen,
                                store::restore::Reader& reader);
  ApplyOutcome conflict_copy(const store::FileVersion& v, const state::FileRow& row, const state::VersionStamp& stamp,
                             const sync::DiskEntry& seen, store::restore::Reader& reader);
  void pull_device(const store::Vault& vault, const std::string& device);
  void build_versions();
  void start_maintenance();

  std::string root_;
  std::string state_path_;
  std::string staging_dir_;
  Clock* clock_;
  platform::LeaseFs* files_;
  state::StateDb db_;
  EventCallback callback_;
  Settle settle_;
  std::unique_ptr<scan::Scanner> scanner_;

  std::optional<VaultLink> vault_link_;
  std::shared_ptr<const store::Vault> vault_;
  std::unique_ptr<store::Writer> writer_;
  std::shared_ptr<store::UploadClock> upload_clock_;
  uint64_t writer_pending_ = 0;
  std::optional<Instant> writer_pending_since_;
  std::optional<Maintenance> maintenance_;

  std::string device_id_ = "local";
  std::string device_name_;

  Duration commit_delay_, finish_timeout_, pull_interval_;
  Duration loop_cap_, fetch_interval_;
  uint64_t compaction_min_segments_;
  Duration condemned_interval_, cleanup_interval_, compaction_interval_;
  GcOptions gc_;

  std::optional<int64_t> inbox_due_ms_ = 0;
  uint64_t inbox_rows_ = 0;
  bool commits_since_pull_ = false;
  Instant last_activity_;
  std::optional<Instant> status_checked_at_, status_written_at_;
  std::optional<std::vector<std::string>> status_last_;
  std::optional<Instant> last_pull_, condemned_checked_at_, git_checked_at_, repos_rescanned_at_;

  std::unordered_map<std::string, std::string> device_names_;
  std::unordered_map<std::string, uint64_t> index_cursors_;
  sync::ChunkTable chunk_index_;
  store::restore::PackCache reader_cache_;
  git::HeadCache head_cache_;
  std::unordered_map<std::string, std::string> held_reported_;
  std::unordered_map<std::string, store::VersionVector> in_flight_;
  std::set<std::string> repo_roots_;
  std::set<std::string> repos_touched_;
  std::set<std::string, scan::ComponentLess> rescan_queue_;
  std::set<std::string> own_conflict_copies_;
  std::unordered_map<std::string, std::pair<std::string, std::unordered_map<std::string, std::string>>> tree_cache_;
  // Per capture pass: a folder's names by folded spelling, first in byte order.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> twin_cache_;
};

}  // namespace kr::engine
