// The schema of "state.db" and the steps that bring an older file to it.
//
// user_version counts the steps applied. Steps only move forward; a file at a
// later version than this build knows is opened unchanged. Every step runs in
// full, so a file created today also creates (step 2, 3) and drops (step 4)
// the chunk and pack tables of early versions.
//
// Step 8 keeps what the history list needs per path in history_paths, by
// triggers on versions: they are part of the file, so a program that knows
// only schema 7 keeps the table right when it writes versions.
#include <array>
#include <string_view>

#include "engine/state/state_db.h"

namespace kr::state {

namespace {

// Runs on every open, outside any transaction; changes nothing once the
// tables exist.
constexpr std::string_view kBase =
    "CREATE TABLE IF NOT EXISTS files ("
    " path TEXT PRIMARY KEY COLLATE NOCASE,"  // relative to the root, '/'-separated
    " size INTEGER NOT NULL,"
    " modified_ns INTEGER NOT NULL,"
    " hash BLOB NOT NULL,"  // BLAKE3 of the content
    " captured_ms INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS status (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS log ("
    " id INTEGER PRIMARY KEY,"
    " at_ms INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " detail TEXT NOT NULL);";

struct Step {
  int64_t version;
  std::string_view sql;
};

constexpr std::array<Step, 10> kSteps = {{
    {2,
     "ALTER TABLE files ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0;"
     "CREATE TABLE chunks (id BLOB PRIMARY KEY) WITHOUT ROWID;"
     "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"},
    {3,
     "ALTER TABLE files ADD COLUMN vv TEXT NOT NULL DEFAULT '{}';"
     "ALTER TABLE files ADD COLUMN author TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE files ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;"
     "CREATE INDEX files_hash ON files (hash);"
     "ALTER TABLE chunks ADD COLUMN pack TEXT;"
     "ALTER TABLE chunks ADD COLUMN off INTEGER;"
     "ALTER TABLE chunks ADD COLUMN len INTEGER;"
     "CREATE TABLE packs (id TEXT PRIMARY KEY, len INTEGER NOT NULL, ord INTEGER NOT NULL);"
     "CREATE TABLE cursors ("
     " kind TEXT NOT NULL,"
     " device TEXT NOT NULL,"
     " seq INTEGER NOT NULL,"
     " PRIMARY KEY (kind, device));"
     "CREATE TABLE inbox ("
     " id INTEGER PRIMARY KEY,"
     " device TEXT NOT NULL,"
     " path TEXT NOT NULL COLLATE NOCASE,"
     " version TEXT NOT NULL,"
     " not_before_ms INTEGER NOT NULL DEFAULT 0,"
     " attempts INTEGER NOT NULL DEFAULT 0);"
     "CREATE INDEX inbox_path ON inbox (path);"},
    {4,
     "DROP TABLE IF EXISTS chunks;"
     "DROP TABLE IF EXISTS packs;"
     "DELETE FROM cursors WHERE kind = 'index';"
     "CREATE TABLE gc_seen (pack TEXT PRIMARY KEY, first_ms INTEGER NOT NULL);"},
    {5,
     "ALTER TABLE files ADD COLUMN git TEXT;"
     "ALTER TABLE inbox ADD COLUMN held TEXT;"
     "CREATE TABLE repos_here ("
     " repo TEXT PRIMARY KEY COLLATE NOCASE,"
     " branch TEXT,"
     " head TEXT NOT NULL);"
     "CREATE TABLE repos_there ("
     " device TEXT NOT NULL,"
     " repo TEXT NOT NULL COLLATE NOCASE,"
     " branch TEXT,"
     " head TEXT NOT NULL,"
     " at_ms INTEGER NOT NULL,"
     " PRIMARY KEY (device, repo));"},
    {6,
     "CREATE TABLE versions ("
     " path TEXT NOT NULL COLLATE NOCASE,"
     " vv TEXT NOT NULL,"
     " hash TEXT NOT NULL,"
     " chunks BLOB NOT NULL,"
     " size INTEGER NOT NULL,"
     " modified_ns INTEGER NOT NULL,"
     " at_ms INTEGER NOT NULL,"
     " author TEXT NOT NULL,"
     " deleted INTEGER NOT NULL,"
     " git TEXT,"
     " replaced_ms INTEGER,"  // when a version that has seen it was made; NULL: current
     " replaced_by TEXT,"
     " PRIMARY KEY (path, vv));"
     "CREATE INDEX versions_replaced ON versions (replaced_ms);"},
    {7,
     // The status queries repeat these conditions exactly so that SQLite can
     // use the partial indexes.
     "CREATE INDEX files_live_size ON files (deleted, size);"
     "CREATE INDEX files_not_uploaded ON files (deleted, size) WHERE uploaded = 0;"
     "CREATE INDEX files_conflict_copies ON files (path) WHERE path LIKE '% (conflict %';"},
    {8,
     // One row per path of versions (grouped without regard to letter case):
     // how many versions it has, its newest (latest_ms; of several at that
     // time the one with the smallest vv text, as versions_of lists them)
     // and the latest replaced_ms of its versions that are not deletions
     // (NULL: none replaced). The partial index lists the paths with a
     // replaced version, newest first, in the history list's order.
     "CREATE TABLE history_paths ("
     " path TEXT PRIMARY KEY COLLATE NOCASE,"
     " versions INTEGER NOT NULL,"
     " latest_ms INTEGER NOT NULL,"
     " latest_vv TEXT NOT NULL,"
     " replaced_ms INTEGER);"
     "CREATE INDEX history_paths_listed ON history_paths (latest_ms DESC, path, replaced_ms, versions, latest_vv)"
     " WHERE replaced_ms IS NOT NULL;"
     "CREATE TRIGGER history_paths_insert AFTER INSERT ON versions BEGIN"
     " INSERT INTO history_paths (path, versions, latest_ms, latest_vv, replaced_ms)"
     " VALUES (NEW.path, 1, NEW.at_ms, NEW.vv, CASE WHEN NEW.deleted = 0 THEN NEW.replaced_ms END)"
     " ON CONFLICT (path) DO UPDATE SET versions = versions + 1,"
     " latest_ms = MAX(latest_ms, excluded.latest_ms),"
     " latest_vv = CASE WHEN excluded.latest_ms > latest_ms"
     " OR (excluded.latest_ms = latest_ms AND excluded.latest_vv < latest_vv)"
     " THEN excluded.latest_vv ELSE latest_vv END,"
     " replaced_ms = CASE WHEN replaced_ms IS NULL OR excluded.replaced_ms > replaced_ms"
     " THEN excluded.replaced_ms ELSE replaced_ms END;"
     " END;"
     // A deleted row changes the newest or the latest replacement only when
     // it was that one; then they are read again from the path's rows.
     "CREATE TRIGGER history_paths_delete AFTER DELETE ON versions BEGIN"
     " UPDATE history_paths SET versions = versions - 1 WHERE path = OLD.path;"
     " DELETE FROM history_paths WHERE path = OLD.path AND versions <= 0;"
     " UPDATE history_paths SET"
     " latest_ms = (SELECT MAX(at_ms) FROM versions WHERE path = OLD.path),"
     " latest_vv = (SELECT vv FROM versions WHERE path = OLD.path ORDER BY at_ms DESC, vv LIMIT 1)"
     " WHERE path = OLD.path AND latest_vv = OLD.vv;"
     " UPDATE history_paths SET"
     " replaced_ms = (SELECT MAX(replaced_ms) FROM versions WHERE path = OLD.path AND deleted = 0)"
     " WHERE path = OLD.path AND OLD.deleted = 0 AND history_paths.replaced_ms = OLD.replaced_ms;"
     " END;"
     // A version marked replaced: an earlier time than the path's latest
     // replacement only matters when it was that one.
     "CREATE TRIGGER history_paths_replaced AFTER UPDATE OF replaced_ms ON versions"
     " WHEN OLD.path = NEW.path AND OLD.vv = NEW.vv AND OLD.at_ms = NEW.at_ms AND OLD.deleted = NEW.deleted"
     " AND NEW.deleted = 0 BEGIN"
     " UPDATE history_paths SET replaced_ms = CASE"
     " WHEN OLD.replaced_ms = history_paths.replaced_ms"
     " AND (NEW.replaced_ms IS NULL OR NEW.replaced_ms < OLD.replaced_ms)"
     " THEN (SELECT MAX(replaced_ms) FROM versions WHERE path = NEW.path AND deleted = 0)"
     " WHEN history_paths.replaced_ms IS NULL OR NEW.replaced_ms > history_paths.replaced_ms"
     " THEN NEW.replaced_ms ELSE history_paths.replaced_ms END"
     " WHERE path = NEW.path;"
     " END;"
     // Any other change to a row's key, time or kind: its paths are counted
     // again.
     "CREATE TRIGGER history_paths_changed AFTER UPDATE OF path, vv, at_ms, deleted ON versions BEGIN"
     " DELETE FROM history_paths WHERE path IN (OLD.path, NEW.path);"
     " INSERT INTO history_paths (path, versions, latest_ms, latest_vv, replaced_ms)"
     " SELECT path, COUNT(*), MAX(at_ms),"
     " (SELECT l.vv FROM versions l WHERE l.path = v.path ORDER BY l.at_ms DESC, l.vv LIMIT 1),"
     " MAX(CASE WHEN deleted = 0 THEN replaced_ms END)"
     " FROM versions v WHERE path IN (OLD.path, NEW.path) GROUP BY path;"
     " END;"
     "INSERT INTO history_paths (path, versions, latest_ms, latest_vv, replaced_ms)"
     " SELECT path, COUNT(*), MAX(at_ms),"
     " (SELECT l.vv FROM versions l WHERE l.path = v.path ORDER BY l.at_ms DESC, l.vv LIMIT 1),"
     " MAX(CASE WHEN deleted = 0 THEN replaced_ms END)"
     " FROM versions v GROUP BY path;"},
    {9,
     // When this device first saw a row replaced, on its held clock (NULL:
     // not yet stamped). A trigger, so that a program that knows only an
     // earlier schema still unstamps a row whose replacement it moves.
     "ALTER TABLE versions ADD COLUMN replaced_held_ms INTEGER;"
     "CREATE TRIGGER versions_replaced_unseen AFTER UPDATE OF replaced_ms ON versions"
     " WHEN NEW.replaced_ms IS NOT OLD.replaced_ms BEGIN"
     " UPDATE versions SET replaced_held_ms = NULL WHERE rowid = NEW.rowid;"
     " END;"},
    {10,
     // Which file a row's path held and its change time when the row was
     // written: an edit that keeps size and last-write time is told by them.
     // 0 where not known (rows of earlier versions).
     "ALTER TABLE files ADD COLUMN inode INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE files ADD COLUMN changed_ns INTEGER NOT NULL DEFAULT 0;"},
    {11,
     // A copy of each index segment the chunk index was built from, so that
     // a start reads only what the vault gained since. Only a cache: a
     // program that knows an earlier schema leaves it alone, and a later
     // start checks every row against the vault's listing.
     "CREATE TABLE index_segments ("
     " device TEXT NOT NULL,"
     " seq INTEGER NOT NULL,"
     " pack TEXT NOT NULL,"
     " pack_len INTEGER NOT NULL,"
     " at_ms INTEGER NOT NULL,"
     " entries BLOB NOT NULL,"
     " PRIMARY KEY (device, seq)) WITHOUT ROWID;"},
}};

// One step in a write transaction. The version is read again once the write
// lock is held: another connection may have applied the step meanwhile, and
// then there is nothing left to do.
Result<void> run_step(StateDb& db, const Step& step) {
  if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r) return r;
  auto fail = [&](Error e) -> Result<void> {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto v = db.user_version();
  if (!v) return fail(std::move(v.error()));
  if (*v < step.version) {
    std::string sql(step.sql);
    sql += "PRAGMA user_version = " + std::to_string(step.version) + ";";
    if (auto r = db.execute_batch(sql); !r) return fail(std::move(r.error()));
  }
  if (auto r = db.execute_batch("COMMIT"); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

Result<void> migrate(StateDb& db) {
  if (auto r = db.execute_batch(kBase); !r) return r;
  auto v = db.user_version();
  if (!v) return std::unexpected(std::move(v.error()));
  for (const Step& step : kSteps) {
    if (*v >= step.version) continue;
    if (auto r = run_step(db, step); !r) return r;
  }
  return {};
}

}  // namespace kr::state
