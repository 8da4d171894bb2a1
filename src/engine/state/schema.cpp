// The schema of "state.db" and the steps that bring an older file to it.
//
// user_version counts the steps applied. Steps only move forward; a file at a
// later version than this build knows is opened unchanged. Every step runs in
// full, so a file created today also creates (step 2, 3) and drops (step 4)
// the chunk and pack tables of early versions.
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

constexpr std::array<Step, 6> kSteps = {{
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
