// StateDb: one connection to a synced folder's state database ("state.db").
//
//   auto db = state::open(path);                 // WAL, 5 s busy timeout, schema 8
//   auto reader = state::open_read_only(path);   // creates, migrates, writes nothing
//   KR_CHECK(db->execute_batch("BEGIN IMMEDIATE"));
//   KR_CHECK(db->record_capture(path, size, mtime_ns, hash, stamp));
//   KR_CHECK(db->execute_batch("COMMIT"));
//
// A connection belongs to the thread that opened it and is never shared;
// dropping it finalizes its statements and closes the file (SQLite rolls back
// a transaction still open). No operation opens a transaction of its own
// except replace_gc_seen; callers group several operations in "BEGIN
// IMMEDIATE" ... "COMMIT" on their own connection.
//
// Paths are relative, '/'-separated; every path column compares without
// regard to ASCII letter case and keeps the spelling last written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/state/clock.h"
#include "engine/state/error.h"
#include "engine/state/records.h"
#include "engine/state/statement.h"

namespace kr::state {

inline constexpr int64_t kSchemaVersion = 11;
inline constexpr size_t kStatementCacheSize = 48;

class StateDb {
 public:
  StateDb(StateDb&& other) noexcept;
  StateDb& operator=(StateDb&& other) noexcept;
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;
  ~StateDb();

  // --- the connection ---

  // Prepared for one call, finalized when dropped.
  Result<Statement> prepare(std::string_view sql);
  // Taken from the connection's cache of kStatementCacheSize statements (least recently used
  // dropped first) and returned to it when dropped.
  Result<Statement> cached(std::string_view sql);
  // Several statements in one text, without parameters ("BEGIN IMMEDIATE").
  Result<void> execute_batch(std::string_view sql);
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  Result<int64_t> user_version();

  // Rows this connection changed since it opened: a reader of what it wrote
  // looks again only once this moved.
  int64_t changes_made() const;

  // The clock that stamps captured_ms and log rows; tests set their own.
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t clock_ms() const { return clock_(); }

  // --- table files ---

  // Live rows keyed by stored path: every one, or the prefix and the rows
  // below it.
  Result<std::unordered_map<std::string, std::pair<int64_t, int64_t>>> live_files(std::string_view prefix);
  Result<std::optional<std::string>> stored_path(std::string_view path);
  Result<std::optional<FileRow>> file_row(std::string_view path);
  // (path, deleted) of every row that still has to reach the vault.
  Result<std::vector<std::pair<std::string, bool>>> unuploaded_paths();
  Result<std::vector<LiveFile>> live_files_with_hash(const Hash& hash);
  Result<std::vector<std::string>> conflict_copies();
  // (count, total bytes) of live rows; of live rows not yet uploaded.
  Result<std::pair<int64_t, int64_t>> tracked_totals();
  Result<std::pair<int64_t, int64_t>> unuploaded_totals();
  // Writes both totals into the status table (tracked_files, tracked_bytes,
  // unuploaded_files, unuploaded_bytes) and from then on keeps them there in
  // the same transaction as every change this connection makes to the files
  // table, so a reader gets them without counting rows. Temporary triggers
  // of this connection: the database's schema stays as it is, and changes
  // made through other connections are not counted (the engine's connection
  // is the only one that writes the files table). Must not be called inside
  // a transaction.
  Result<void> keep_file_totals();

  // inode and changed_ns: the file's, as the size and time were read (0: not known).
  Result<void> record_capture(std::string_view path, int64_t size, int64_t modified_ns, const Hash& hash,
                              const VersionStamp& stamp, uint64_t inode = 0, int64_t changed_ns = 0);
  Result<void> record_applied(std::string_view path, int64_t size, int64_t modified_ns, const Hash& hash,
                              const VersionStamp& stamp, uint64_t inode = 0, int64_t changed_ns = 0);
  Result<void> record_applied_deletion(std::string_view path, const VersionStamp& stamp);
  // True when a live row became deleted.
  Result<bool> record_local_deletion(std::string_view path, const VersionStamp& stamp);
  Result<void> insert_uncaptured(std::string_view path, const VersionStamp& stamp);
  // hash absent: the uploaded state was a deletion.
  Result<void> mark_uploaded(std::string_view path, const std::optional<Hash>& hash, const VersionVector& vv);
  Result<void> merge_file_vv(std::string_view path, const VersionVector& vv);

  // --- table versions ---

  Result<void> record_version(const FileVersion& version,
                              const std::optional<std::pair<int64_t, std::string>>& replacement = std::nullopt);
  Result<std::vector<VersionRow>> versions_of(std::string_view path);
  // The rows of versions_of, in the same order, without the columns a list
  // of versions does not show (content, chunks, git tag).
  Result<std::vector<VersionListing>> version_listing(std::string_view path);
  Result<std::optional<VersionRow>> merge_base(std::string_view path, const VersionVector& a, const VersionVector& b);
  // The paths with a version that is not a deletion and was replaced at or
  // after since_ms, each with its newest version (of several at that time,
  // the one with the smallest vv text) and its count of versions; newest
  // first, paths of the same time by path.
  Result<std::vector<HistoryFile>> history(int64_t since_ms, int64_t limit);
  // Rows removed. With a held clock a replaced row goes only once this device
  // has also seen it replaced for the whole window on that clock: rows not
  // yet stamped are stamped now.
  struct HeldWindow {
    int64_t held_ms = 0;
    int64_t window_ms = 0;
  };
  Result<int64_t> prune_versions(int64_t cutoff_ms, std::optional<HeldWindow> held = std::nullopt);

  // --- inbox ---

  Result<std::vector<InboxItem>> due_inbox(int64_t now_ms, int64_t limit);
  Result<std::optional<int64_t>> next_inbox_due();
  Result<void> release_held(std::string_view prefix);
  // (path, held reason).
  Result<std::vector<std::pair<std::string, std::string>>> held_items();
  Result<void> queue_incoming(std::string_view device, const FileVersion& version);
  Result<bool> inbox_has(std::string_view path);

  // --- cursors, meta, status ---

  Result<void> cursor_set(std::string_view kind, std::string_view device, int64_t seq);
  Result<int64_t> cursor_get(std::string_view kind, std::string_view device);
  Result<bool> has_journal_cursor();
  Result<std::optional<std::string>> meta_get(std::string_view key);
  Result<void> meta_set(std::string_view key, std::string_view value);
  Result<void> meta_delete(std::string_view key);
  Result<void> status_set(std::string_view key, std::string_view value);
  Result<std::unordered_map<std::string, std::string>> status_all();

  // --- table index_segments: the index segments the chunk index was built from ---

  // A copy of one index segment of the vault named by meta index_repo_id;
  // `entries` is opaque here.
  struct IndexRow {
    std::string device;
    uint64_t seq = 0;
    std::string pack;
    uint64_t pack_len = 0;
    int64_t at_ms = 0;
    std::vector<uint8_t> entries;
  };
  // Every row in (device, seq) order, one at a time.
  Result<void> index_rows(const std::function<void(IndexRow&&)>& each);
  Result<void> index_row_put(const IndexRow& row);
  Result<void> index_row_delete(std::string_view device, uint64_t seq);
  // Every row, and the cursors of kind kIndexCursor.
  Result<void> index_rows_clear();

  // --- activity log ---

  Result<void> log_append(std::string_view kind, std::string_view path, std::string_view detail);
  Result<std::vector<LogEntry>> recent_log(int64_t limit);

  // --- repositories and clean-up ---

  // repo -> (branch, head).
  Result<std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>> repos_here();
  Result<std::vector<RepoThere>> repos_there();
  Result<std::unordered_map<std::string, int64_t>> gc_seen();
  // Rewrites the table whole in its own transaction; must not be called inside
  // another one.
  Result<void> replace_gc_seen(const std::unordered_map<std::string, int64_t>& seen);

 private:
  friend class Statement;
  friend Result<StateDb> open(const std::filesystem::path& path);
  friend Result<StateDb> open_read_only(const std::filesystem::path& path);
  explicit StateDb(sqlite3* db) : db_(db) {}

  Error last_error() const;
  void give_back(Statement& st);
  Result<void> record_file(std::string_view sql, std::string_view path, int64_t size, int64_t modified_ns,
                           const Hash& hash, const VersionStamp& stamp, uint64_t inode, int64_t changed_ns);
  Result<void> mark_replaced(std::string_view path, std::string_view vv_text, int64_t replaced_ms,
                             std::string_view by);
  Result<std::pair<int64_t, int64_t>> totals(std::string_view sql);
  // history by grouping every version row, for a database read before a
  // program of schema 8 has opened it.
  Result<std::vector<HistoryFile>> grouped_history(int64_t since_ms, int64_t limit);

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  sqlite3* db_ = nullptr;
  std::vector<CacheEntry> cache_;  // idle statements, most recently used last
  std::function<int64_t()> clock_ = now_ms;
};

// Opens (creating folder and file when missing) and migrates to schema 8.
Result<StateDb> open(const std::filesystem::path& path);

// Opens an existing database for reading only, for the status, history and
// diagnostics readers that poll it while the engine writes: it never creates
// the file or its folder (a missing one is Kind::Missing), never migrates and
// never writes; a statement that writes fails with SQLite's read-only error.
// (SQLite's own "-wal" and "-shm" companions may appear beside the file, as
// they do for any connection; the database file itself is left as it is.)
// A database of an older schema opens as it is: user_version() tells which,
// and a statement that needs what a later step adds fails with SQLite's error.
Result<StateDb> open_read_only(const std::filesystem::path& path);

// Brings a freshly opened connection to schema 8; called by open only.
Result<void> migrate(StateDb& db);

// A versions row from the twelve columns path, vv, hash, chunks, size,
// modified_ns, at_ms, author, deleted, git, replaced_ms, replaced_by.
Result<VersionRow> decode_version_row(const Statement& st);

// Single-value queries on a statement the caller prepared: one text parameter
// as ?1, column 0 of the first row as a flag; no parameter, column 0 as a
// number. A statement that yields no row fails with the no-rows error.
Result<bool> query_exists(Statement& st, std::string_view param);
Result<int64_t> query_count(Statement& st);

}  // namespace kr::state
