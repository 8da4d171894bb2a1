// The engine behind its face (engine.h): the record the runner's steps work
// on, and the parts of capture, the inbox pass and the vault side that those
// steps are made of. Only the engine's own files and its tests include this.
#pragma once

#include <cstdint>
#include <deque>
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
#include "engine/git/synced.h"
#include "engine/lib/capture.h"
#include "engine/lib/engine.h"
#include "engine/lib/event.h"
#include "engine/lib/inbox.h"
#include "engine/lib/options.h"
#include "engine/lib/root_identity.h"
#include "engine/lib/staging.h"
#include "engine/maintain/maintenance.h"
#include "engine/maintain/message.h"
#include "engine/settle/settle.h"
#include "engine/state/keys.h"
#include "engine/state/state_db.h"
#include "engine/sync/apply.h"
#include "engine/sync/paths.h"
#include "engine/sync/pull.h"
#include "engine/sync/write_ahead.h"
#include "engine/watch/watcher.h"
#include "platform/file_lock.h"
#include "scan/path_text.h"
#include "scan/scanner.h"
#include "store/restore/reader.h"
#include "store/writer/writer.h"

namespace kr::engine {

// How often the whole folder is walked for changes no notification reports.
inline constexpr Duration kFullWalkEvery = Duration::seconds(3600);
// An unchanged status is written again this often: the heartbeat.
inline constexpr Duration kStatusBeat = Duration::seconds(15);
// How often the repositories' heads are looked at.
inline constexpr Duration kGitCheckEvery = Duration::seconds(2);

class EngineImpl final : public Engine {
 public:
  static EngineResult<std::unique_ptr<EngineImpl>> open(EngineOptions options, EventCallback callback);
  ~EngineImpl() override;
  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  // --- lifecycle ---
  EngineResult<void> start() override;
  void shutdown() override;
  void write_status(bool final) override;
  void requeue_unuploaded() override;
  void emit(Event event);

  // --- the runner's pass, in its order ---
  void rescan_pending() override;
  void inbox_pass() override;
  void capture() override;
  void upload_tick() override;
  void pull_if_due() override;
  void pull();
  void refresh() override;

  // --- local changes ---
  void scan(const std::string& subtree, bool notify) override;
  void on_watch_event(const WatchEvent& event) override;
  void note_local_change(const std::string& path, Instant at);
  void note_removed_subtree(const std::string& path, Instant at);
  std::string group_of(std::string_view path) const;

  // --- capture's parts ---
  void defer_path(const DuePath& due, std::string_view reason);
  void capture_deletion(const std::string& path);
  void requeue_path(const std::string& path);
  bool unchanged_since_capture(const std::string& path, uint64_t size, int64_t modified_ns);
  bool row_uploaded_or_pending(const std::string& path, const state::FileRow& row) const;
  std::optional<std::vector<uint8_t>> read_gently(const std::string& abs);
  std::optional<blake3::Digest> read_gently_hashed(const std::string& abs);
  void record_uploads(std::vector<store::UploadReport> reports);

  // --- the vault side: chunk index, pull, refresh ---
  void load_chunk_index();
  store::Result<void> read_index_segments(const store::Vault& vault, const std::string& device);
  // The given keys of the device's index (ascending), or those after its
  // cursor; what was read is kept in the state.
  store::Result<void> read_index_keys(const store::Vault& vault, const std::string& device,
                                      std::optional<std::vector<std::string>> keys);
  // One segment into the chunk index, its placed chunks to the writer.
  void take_index_segment(const store::pack::IndexSegment& segment);
  // Whether the kept index segments belong to this vault; clears them when
  // not. False: the state keeps none this run.
  bool index_rows_usable();
  // Writes what the chunk index took in and dropped, with the device's cursor, in
  // one transaction. A failure is reported and costs only a later re-read.
  void keep_index_rows(const std::vector<std::pair<std::string, std::pair<uint64_t, const store::pack::IndexSegment*>>>& added,
                       const std::vector<std::pair<std::string, uint64_t>>& gone, const std::string* cursor_of = nullptr);
  // Each damaged vault object once per engine, by its key.
  void report_damaged(std::string_view doing, const std::vector<store::DamagedObject>& damaged);
  // The first of the objects that did not open at which a read must stop
  // (UINT64_MAX for none); the others, unreadable the same way for long,
  // are reported and may be passed. `prefix`: the keys the read listed.
  uint64_t hold_at_unreadable(std::string_view prefix, const std::vector<store::DamagedObject>& damaged);
  // This device's own name as the state holds it now: a rename changes it
  // while the engine runs.
  std::string device_name(std::string_view id);
  void mark_for_reupload(const std::string& path, const store::VersionVector& vv);
  // A message of the maintenance thread, as the refresh handles it.
  void on_maintenance_message(MaintenanceMessage message);

  // --- the inbox pass's parts ---
  // land: where v's path lands in this folder (its folders as spelled here).
  ApplyOutcome apply_version(const store::FileVersion& v, const sync::Landing& land,
                             const std::optional<state::FileRow>& row, store::VvOrder order,
                             store::restore::Reader& reader);
  // Writes the version at rel (the path as spelled here) and records it.
  ApplyOutcome write_applied(const store::FileVersion& v, const state::VersionStamp& stamp, const sync::Expect& expect,
                             store::restore::Reader& reader, const std::string& rel);
  std::optional<ApplyOutcome> git_hold_reason(const store::FileVersion& v);
  bool git_tag_present(std::string_view path, const std::optional<store::GitTag>& tag);

  // --- read access (status, tests, the later steps) ---
  const std::string& root() const override { return root_; }
  const std::string& state_path() const override { return state_path_; }
  const std::string& staging_dir() const { return staging_dir_; }
  const std::string& device_id() const { return device_id_; }
  state::StateDb& db() { return db_; }
  const Settle& settle() const override { return settle_; }
  Clock& clock() override { return *clock_; }
  state::StateDb* status_db() override { return &db_; }
  Duration idle_wait() override;
  std::optional<std::string> stop_reason() const override { return stop_reason_; }
  // The runner asked the engine to stop: transfers under way end at their
  // next chunk.
  bool stopping() const { return stop_ && stop_->load(); }
  std::optional<std::string> state_unwritable() const override { return state_unwritable_; }
  // Whether the root still names the folder opened; the first time it does
  // not, the engine reports why and stops taking anything from the folder.
  bool root_in_place();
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
  EngineImpl(EngineOptions& options, EventCallback callback, state::StateDb db, std::vector<platform::FileLock> locks,
             ClaimedRoot claimed_root);

  void error(std::string_view path, std::string message);
  // Ends a pass's transaction. Where the COMMIT fails, or the database gave
  // the transaction up already, or `failure` says the pass must not count,
  // nothing of it is recorded: rolled back, the reason shown, and the passes
  // that record wait with the usual back-off. True when it was committed.
  bool commit_pass(std::optional<std::string> failure = std::nullopt);
  // Whether the passes that record wait after a failed commit.
  bool state_waiting() const;
  void capture_one(const DuePath& due, Instant start);
  // The deletions of one capture pass and those held, captured once the
  // other paths of their burst are (a rename is a deletion and a new name,
  // which waits for the new-file wait), else held.
  void capture_burst_deletions(Instant now);
  // Queues a walk of the whole folder once kFullWalkEvery has passed since
  // the last one, or when the computer slept since the last pass.
  void walk_whole_folder_when_due();
  // The status text while folders are without a watch; empty otherwise.
  std::string unwatched_notice() const;
  // Another spelling of a missing path that is on disk: a change of letter
  // case, which the new spelling's capture records.
  std::optional<std::string> respelled_on_disk(std::string_view path);
  // A folder's names by their lower-case form (with forms, by
  // sync::name_key), the first in byte order of each; listed once per
  // capture pass.
  const std::unordered_map<std::string, std::string>& folded_names(const std::string& dir, bool forms);
  // Whether the folders' listings hold each of the path's names exactly as
  // spelled (a disk that folds names finds it under other spellings too).
  bool listed_as(std::string_view path);
  // A live row at another spelling of path (another Unicode form, or one
  // whose capture found path in its place) whose own name is gone from the
  // folder's listing: a rename, which path's capture records.
  std::optional<std::string> form_respelling_of(std::string_view path);
  // New spelling -> the old one whose capture found it in its place: a
  // rename of letter case beyond ASCII, which gives the new spelling a row
  // of its own.
  std::unordered_map<std::string, std::string> respelled_from_;
  // The spelling that syncs when path is one of several spellings of one
  // name here, none when path itself syncs.
  std::optional<std::string> case_twin(std::string_view path, const std::optional<state::FileRow>& row);
  std::optional<store::GitTag> git_tag(const std::string& path, const StagingTarget& target);
  bool repo_busy(std::string_view group);
  int64_t wall_ms() const;
  void handed_to_writer();
  // written, when given, gets the size and time of the content as written.
  ApplyOutcome write_version(const store::FileVersion& v, const std::string& rel, const sync::Expect& expect,
                             store::restore::Reader& reader, sync::DiskEntry* written = nullptr);
  ApplyOutcome apply_concurrent(const store::FileVersion& v, const std::string& rel, const state::FileRow& row,
                                const state::VersionStamp& stamp, const sync::DiskEntry& seen,
                                store::restore::Reader& reader);
  // The incoming version written beside rel as its author's conflict copy
  // (or found there already), announced and queued for upload.
  ApplyOutcome write_beside(const store::FileVersion& v, const std::string& rel, store::restore::Reader& reader);
  ApplyOutcome conflict_copy(const store::FileVersion& v, const std::string& rel, const state::FileRow& row,
                             const state::VersionStamp& stamp, const sync::DiskEntry& seen,
                             store::restore::Reader& reader);
  // Files here under other spellings of an incoming name, made on this
  // computer and never synced, move to conflict copies of their own.
  ApplyOutcome move_twins_aside(const sync::Landing& land, const store::FileVersion& v);
  // Another live row whose path leads to the very file e found at
  // land.rel(land.name) (same inode): this disk takes the two paths as one
  // name. Its path (as stored) and row.
  struct SameFile {
    std::string path;
    state::FileRow row;
  };
  std::optional<SameFile> row_on_same_file(const sync::Landing& land, const store::FileVersion& v,
                                           const sync::DiskEntry& e);
  // A synced file where rel needs a folder (another computer made a folder
  // of that name): it moves to a conflict copy. True when it moved.
  bool move_file_on_the_way(const std::string& rel, const store::FileVersion& v);
  struct CopyName {
    std::string rel;
    bool there = false;  // already this copy (one with the given hash)
  };
  // A conflict copy's name that no entry here has in any letter case.
  std::optional<CopyName> copy_name(std::string_view path, std::string_view device, int64_t at_ms,
                                    const std::optional<std::string>& hash);
  // False when something failed; the cursor of that kind keeps its place.
  bool pull_device(const store::Vault& vault, const std::string& device,
                   std::string_view cursor_kind = state::kJournalCursor);
  bool own_journal_pending();
  void build_versions();
  void start_maintenance(std::shared_ptr<const store::Vault> shared);

  // First, so that it is released last, after every other member is gone.
  std::vector<platform::FileLock> locks_;
  std::string root_;
  ClaimedRoot claimed_root_;
  std::optional<std::string> stop_reason_;
  std::string state_path_;
  std::string staging_dir_;
  Clock* clock_;
  platform::LeaseFs* files_;
  uint64_t memory_capture_limit_;
  const std::atomic<bool>* stop_;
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
  store::CallLimits storage_limits_;
  store::CallLimits upload_limits_;

  std::optional<int64_t> inbox_due_ms_ = 0;
  uint64_t inbox_rows_ = 0;
  bool commits_since_pull_ = false;
  bool temps_swept_ = false;
  Instant last_activity_;
  std::optional<Instant> status_checked_at_, status_written_at_;
  // The connection's change count the maintenance thread last heard of: it
  // sleeps until the state it reads changed (the status writes aside).
  int64_t changes_told_ = 0;
  std::optional<std::vector<std::string>> status_last_;
  std::optional<Instant> last_pull_, condemned_checked_at_, git_checked_at_, repos_rescanned_at_;

  std::unordered_map<std::string, std::string> device_names_;
  std::unordered_map<std::string, uint64_t> index_cursors_;
  sync::ChunkTable chunk_index_;
  std::optional<bool> index_rows_usable_;
  store::restore::PackCache reader_cache_;
  git::HeadCache head_cache_;
  // This folder counts as synced for every git child of the process.
  git::SyncedFolderClaim synced_claim_{root_};
  std::unordered_map<std::string, std::string> held_reported_;
  std::unordered_set<std::string> damaged_reported_;
  // Since when (boot clock) each journal or index object has not opened.
  std::unordered_map<std::string, Instant> unreadable_since_;
  // Devices whose index cursor waits before a segment that did not open.
  std::unordered_set<std::string> index_held_;
  std::unordered_map<std::string, store::VersionVector> in_flight_;
  std::set<std::string> repo_roots_;
  std::set<std::string> repos_touched_;
  std::set<std::string, scan::ComponentLess> rescan_queue_;
  // Folders the watcher could not watch (relative, "" for the root), with
  // why: walked whenever the watcher says so, and when a change elsewhere
  // may be one half of a move into or out of them.
  std::map<std::string, std::string, scan::ComponentLess> unwatched_;
  std::optional<Instant> unwatched_walked_at_;
  // The whole folder is walked again now and then, and after a sleep, for
  // what notifications never report (an edit through another name, by
  // another machine on a share); measured on the clock that counts sleep.
  std::optional<Instant> full_walk_at_;
  std::optional<std::pair<Instant, Instant>> last_pass_clocks_;
  std::set<std::string> own_conflict_copies_;
  // Files the inbox moved to conflict copies; capture finds them gone.
  std::set<std::string> moved_aside_;
  // Files the inbox found edited though size and time match their rows:
  // capture reads them rather than trusting the stamps.
  std::set<std::string> edited_in_place_;
  // Files found open for writing by another program: since when (boot
  // clock) and how many reads found them so. Kept while they are read
  // without a lease; dropped once a read has its lease again.
  struct WrittenSince {
    Instant since;
    uint32_t tries = 0;
  };
  std::unordered_map<std::string, WrittenSince> written_since_;
  // Per inbox pass: the paths its deletions remove, and whether the items
  // put off until after the others are being tried again.
  std::vector<std::string> pass_deletions_;
  // The same deletions' vectors by path as given.
  std::unordered_map<std::string, store::VersionVector> pass_deletion_vvs_;
  // Per capture pass: the deletions found. Deletions waiting for the rest
  // of their burst are held here, outside the scheduler, so that they never
  // wait for one another nor take the room of the paths they wait for.
  // Each with the vector its row had when the deletion was found: an
  // incoming version applied at the path since ends the hold.
  struct HeldDeletion {
    DuePath due;
    store::VersionVector seen;
  };
  std::vector<HeldDeletion> burst_deletions_;
  std::map<std::string, HeldDeletion> burst_held_;
  bool pass_second_try_ = false;
  // Why the state database refused the last commit, until one goes through;
  // how many commits failed in a row, and when the next may be tried.
  std::optional<std::string> state_unwritable_;
  uint32_t state_failures_ = 0;
  std::optional<Instant> state_retry_at_;
  // Whether the inbox pass wrote into the folder (its file system is
  // synced before the pass's rows are committed).
  bool pass_wrote_ = false;
  // Versions capture handed to the writer whose rows were not committed:
  // captured again with the same content, they keep the stamp the writer
  // has, so no second version of one edit goes out.
  struct Handed {
    state::Hash hash;
    state::VersionStamp stamp;
  };
  std::unordered_map<std::string, Handed> pass_handed_, unrecorded_captures_;
  // The writer's reports whose records were not committed, recorded again
  // once the state database takes them.
  std::vector<store::UploadReport> unrecorded_reports_;
  std::unordered_map<std::string, std::pair<std::string, std::unordered_map<std::string, std::string>>> tree_cache_;
  // Per capture pass: a folder's names by folded spelling, first in byte order.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> twin_cache_;
  // Per inbox pass: the names of the folders it writes into.
  sync::FolderNames folder_names_;
  // Per inbox pass: contents written to temporary files ahead of the decisions.
  sync::WriteAhead* write_ahead_ = nullptr;
  // Names of the temporary files those lanes made lately, oldest first: the
  // watcher's reports of them are about the engine's own writes. Kept for
  // the passes whose reports may still be on the way.
  std::unordered_set<std::string> own_temps_;
  std::deque<std::string> own_temps_order_;
  // Files the inbox wrote lately, with the size and time it recorded for
  // them: the watcher's report of such a name, while the file still has
  // them, is about the engine's own write. Each report is taken once.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> own_placed_;
  std::deque<std::string> own_placed_order_;
  void note_own_placement(const std::string& rel, const sync::DiskEntry& written);
  // Why the version cannot be written into the folder's disk now (larger
  // than the drive takes, or than its free space), checked before anything
  // is fetched; none when it fits. One that waits for room is remembered.
  std::optional<std::string> room_for(const store::FileVersion& v);
  // The versions waiting for room are due at once when the disk's free space
  // grew enough for them.
  void look_again_when_room_grows();
  // Paths waiting for room with the bytes each needs; the free space last seen.
  std::map<std::string, uint64_t> room_waiters_;
  uint64_t room_free_seen_ = 0;
  // The name of a chunk of zeros as long as the chunker cuts them.
  std::optional<store::ChunkId> zero_chunk_;
  // Sparse versions tried once at the free space last seen.
  std::set<std::string> room_tried_;
};

}  // namespace kr::engine
