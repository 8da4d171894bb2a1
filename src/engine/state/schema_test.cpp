/*
 * Checks that open() brings new, old and half-usable database files to one final schema, and that
 * statements bind, run and are cached as callers expect. Old files are built with plain SQLite,
 * then opened through the engine, so the migration steps run on tables they did not create
 * themselves. The resulting tables, indexes and triggers are read from sqlite_master and compared
 * as a whole set. The later tests use an already migrated database only as a place to prepare
 * statements.
 */
#include <sqlite3.h>

#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/state/state_db.h"
#include "support/temp_dir.h"

namespace kr::state {
namespace {

using Names = std::set<std::pair<std::string, std::string>>;

// Raw SQLite, so that old files can be built without the code under test.
void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // sqlite3_exec leaves err null on success, and a std::string must not be built from null. The
  // text is copied because sqlite3_free releases it before the assertion prints it.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  // Closed before the result is checked, so that a failed statement does not leave a connection
  // holding the file while the test continues.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Reads the first column of each row as text, so that expectations can be plain string lists.
// Integers are written in decimal and SQL NULL becomes "NULL", which a stored text of the same
// spelling would also give.
std::vector<std::string> column(StateDb& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  std::vector<std::string> out;
  while (st && *st->step()) {
    if (st->is_null(0)) out.push_back("NULL");
    else if (auto t = st->text(0)) out.push_back(*t);
    else out.push_back(std::to_string(*st->int64(0)));
  }
  return out;
}

// Names starting with sqlite_ are left out because SQLite makes them itself, such as the automatic
// indexes behind primary keys. The result is a set, so the order of creation does not matter.
Names schema_names(StateDb& db) {
  Names out;
  auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (*st->step()) out.emplace(*st->text(0), *st->text(1));
  return out;
}

// Compared for equality, so a step that adds or drops a table, index or trigger needs a change
// here too. chunks and packs are absent because step 4 drops what steps 2 and 3 create.
const Names kFinal = {
    {"table", "files"},         {"table", "status"},
    {"table", "log"},           {"table", "meta"},
    {"table", "cursors"},       {"table", "inbox"},
    {"table", "gc_seen"},       {"table", "repos_here"},
    {"table", "repos_there"},   {"table", "versions"},
    {"index", "files_hash"},    {"index", "files_live_size"},
    {"index", "files_not_uploaded"}, {"index", "files_conflict_copies"},
    {"index", "inbox_path"},    {"index", "versions_replaced"},
    {"table", "history_paths"}, {"index", "history_paths_listed"},
    {"trigger", "history_paths_insert"}, {"trigger", "history_paths_delete"},
    {"trigger", "history_paths_replaced"}, {"trigger", "history_paths_changed"},
    {"trigger", "versions_replaced_unseen"}, {"table", "index_segments"},
};

// The schema as version 3 left it: base tables and steps 2 and 3.
const std::string kVersion3 =
    "CREATE TABLE files (path TEXT PRIMARY KEY COLLATE NOCASE, size INTEGER NOT NULL,"
    " modified_ns INTEGER NOT NULL, hash BLOB NOT NULL, captured_ms INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE status (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE log (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL,"
    " path TEXT NOT NULL, detail TEXT NOT NULL);"
    "ALTER TABLE files ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE chunks (id BLOB PRIMARY KEY, pack TEXT, off INTEGER, len INTEGER) WITHOUT ROWID;"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "ALTER TABLE files ADD COLUMN vv TEXT NOT NULL DEFAULT '{}';"
    "ALTER TABLE files ADD COLUMN author TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE files ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX files_hash ON files (hash);"
    "CREATE TABLE packs (id TEXT PRIMARY KEY, len INTEGER NOT NULL, ord INTEGER NOT NULL);"
    "CREATE TABLE cursors (kind TEXT NOT NULL, device TEXT NOT NULL, seq INTEGER NOT NULL,"
    " PRIMARY KEY (kind, device));"
    "CREATE TABLE inbox (id INTEGER PRIMARY KEY, device TEXT NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
    " version TEXT NOT NULL, not_before_ms INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX inbox_path ON inbox (path);"
    "PRAGMA user_version = 3;";

// One row for each thing a later step could lose or must remove: of the three cursors, step 4
// deletes the two of kind 'index' and keeps the journal one. The files and inbox rows gain the git
// and held columns in step 5.
const std::string kVersion3Rows =
    "INSERT INTO files (path, size, modified_ns, hash, captured_ms, uploaded, vv, author, at_ms)"
    " VALUES ('a.txt', 5, 7, zeroblob(32), 9, 1, '{\"d\":3}', 'd', 11);"
    "INSERT INTO cursors VALUES ('journal', 'd', 4), ('index', 'd', 6), ('index', 'e', 2);"
    "INSERT INTO chunks (id) VALUES (x'01');"
    "INSERT INTO inbox (device, path, version) VALUES ('e', 'b.txt', '{}');"
    "INSERT INTO meta VALUES ('device_id', '0011223344556677');";

TEST(Schema, FreshDatabaseReachesTheFinalSchema) {
  test::TempDir dir;
  // Neither parent folder exists, so open must create both before SQLite can create the file.
  auto path = dir / "missing/state folder/state.db";
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().message;
  // kSchemaVersion has to equal the number of the last entry in kSteps; a new step raises both.
  EXPECT_EQ(*db->user_version(), kSchemaVersion);
  EXPECT_EQ(schema_names(*db), kFinal);
  EXPECT_EQ(column(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The journal mode is kept in the file, but synchronous and busy_timeout belong to the
  // connection, so open has to set them each time.
  EXPECT_EQ(column(*db, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
  EXPECT_EQ(column(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  // Every step opens its own transaction and must have ended it; one left open would keep the
  // write lock.
  EXPECT_FALSE(db->in_transaction());

  // Columns in creation order, and the defaults later steps gave them.
  EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('files')"),
            (std::vector<std::string>{"path", "size", "modified_ns", "hash", "captured_ms", "deleted", "uploaded",
                                      "vv", "author", "at_ms", "git", "inode", "changed_ns"}));
  // SQLite reports a default as its SQL text, which is why '{}' and '' keep their quotes. A column
  // without a default, such as git, gives NULL.
  EXPECT_EQ(column(*db, "SELECT dflt_value FROM pragma_table_info('files')"),
            (std::vector<std::string>{"NULL", "NULL", "NULL", "NULL", "NULL", "0", "0", "'{}'", "''", "0", "NULL", "0",
                                      "0"}));
  EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('inbox')"),
            (std::vector<std::string>{"id", "device", "path", "version", "not_before_ms", "attempts", "held"}));
  EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('versions')"),
            (std::vector<std::string>{"path", "vv", "hash", "chunks", "size", "modified_ns", "at_ms", "author",
                                      "deleted", "git", "replaced_ms", "replaced_by",
                                      "replaced_held_ms"}));
  // The partial indexes carry exactly the conditions the status queries use.
  EXPECT_EQ(column(*db, "SELECT sql FROM sqlite_master WHERE name = 'files_not_uploaded'"),
            std::vector<std::string>{"CREATE INDEX files_not_uploaded ON files (deleted, size) WHERE uploaded = 0"});

  // Opening again changes nothing.
  db = open(path);
  // The new connection is opened while the old one is still alive; the assignment closes the old
  // one only afterwards. No step may run again here, since its CREATE TABLE would fail on a table
  // that exists.
  ASSERT_TRUE(db);
  EXPECT_EQ(schema_names(*db), kFinal);
}

TEST(Schema, OldDatabasesMigrateAndKeepTheirRows) {
  test::TempDir dir;
  auto path = dir / "state.db";
  raw_exec(path, kVersion3 + kVersion3Rows);
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->user_version(), kSchemaVersion);
  EXPECT_EQ(schema_names(*db), kFinal);
  // The columns are joined without separators: path a.txt, size 5, uploaded 1, then vv, author d
  // and at_ms 11. quote() is needed for git because joining a plain NULL would make the whole
  // result NULL.
  EXPECT_EQ(column(*db, "SELECT path || size || uploaded || vv || author || at_ms || quote(git) FROM files"),
            std::vector<std::string>{"a.txt51{\"d\":3}d11NULL"});
  // Step 4 drops the index cursors and keeps the others.
  EXPECT_EQ(column(*db, "SELECT kind || ':' || device || ':' || seq FROM cursors"),
            std::vector<std::string>{"journal:d:4"});
  EXPECT_EQ(column(*db, "SELECT path || quote(held) FROM inbox"), std::vector<std::string>{"b.txtNULL"});
  EXPECT_EQ(*db->meta_get("device_id"), "0011223344556677");
}

// A file that never set user_version reads as 0, so all steps run on it. The base batch adds the
// missing status and log tables and leaves the existing files table, with its row, as it is.
TEST(Schema, VersionZeroFilesTableGetsTheColumnDefaults) {
  test::TempDir dir;
  auto path = dir / "state.db";
  raw_exec(path,
           "CREATE TABLE files (path TEXT PRIMARY KEY COLLATE NOCASE, size INTEGER NOT NULL,"
           " modified_ns INTEGER NOT NULL, hash BLOB NOT NULL, captured_ms INTEGER NOT NULL,"
           " deleted INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO files (path, size, modified_ns, hash, captured_ms) VALUES ('x', 1, 2, x'00', 3);");
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().message;
  // Expected value in parts: uploaded 0, vv {}, an empty author between the two bars, at_ms 0 and
  // a NULL git.
  EXPECT_EQ(column(*db, "SELECT uploaded || vv || '|' || author || '|' || at_ms || quote(git) FROM files"),
            std::vector<std::string>{"0{}||0NULL"});
}

TEST(Schema, LaterVersionIsLeftUntouched) {
  test::TempDir dir;
  auto path = dir / "state.db";
  raw_exec(path, "CREATE TABLE future (x); PRAGMA user_version = 11;");
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->user_version(), 11);
  // Only the base batch ran: no table of any step.
  EXPECT_EQ(schema_names(*db),
            (Names{{"table", "future"}, {"table", "files"}, {"table", "status"}, {"table", "log"}}));
}

// Each step is one transaction, version number included. Step 5 adds two columns before it reaches
// the table that already exists, so a missing rollback would leave those columns behind and make
// every retry fail on them.
TEST(Schema, FailedStepLeavesThePreviousVersion) {
  test::TempDir dir;
  auto path = dir / "state.db";
  // Version 4, with a stray repos_here table that step 5 cannot create again.
  raw_exec(path, kVersion3 +
                     "DROP TABLE chunks; DROP TABLE packs;"
                     "CREATE TABLE gc_seen (pack TEXT PRIMARY KEY, first_ms INTEGER NOT NULL);"
                     "CREATE TABLE repos_here (repo TEXT);"
                     "PRAGMA user_version = 4;");
  auto db = open(path);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("repos_here already exists"), std::string::npos) << db.error().message;

  // Takes the obstacle away, so that the open at the end can complete step 5.
  raw_exec(path, "DROP TABLE repos_here;");
  // Read with plain SQLite because open() would run the step again and hide the state the failure
  // left.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The step's earlier statements (the git and held columns) were rolled back.
  sqlite3_prepare_v2(raw, "SELECT (SELECT user_version FROM pragma_user_version),"
                          " (SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'git'),"
                          " (SELECT COUNT(*) FROM pragma_table_info('inbox') WHERE name = 'held')",
                     -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 4);
  EXPECT_EQ(sqlite3_column_int(st, 1), 0);
  EXPECT_EQ(sqlite3_column_int(st, 2), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);

  // The next open tries the step again.
  db = open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->user_version(), kSchemaVersion);
}

// Both threads may read the same old version before either has the write lock. run_step reads it
// again under the lock and skips a step the other connection has finished; without that the second
// one would fail on tables that exist. The switch to WAL is also contended, which set_journal_mode
// handles by retrying.
TEST(Schema, TwoConnectionsMigratingAtOnceBothSucceed) {
  // Odd rounds: an old file in the rollback journal mode; even ones: no file.
  for (int round = 0; round < 12; ++round) {
    test::TempDir dir;
    auto path = dir / "state.db";
    if (round % 2) raw_exec(path, kVersion3 + kVersion3Rows);
    // Releases both threads together, so that their opens overlap as much as possible.
    std::barrier start(2);
    // Both start as errors, so a slot that no thread filled would fail the check below. Each
    // thread writes only its own slot, and they are read after the joins.
    Result<StateDb> results[2] = {std::unexpected(Error{}), std::unexpected(Error{})};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = open(path);
      });
    for (auto& t : threads) t.join();
    for (auto& r : results) {
      ASSERT_TRUE(r) << "round " << round << ": " << r.error().message;
      EXPECT_EQ(*r->user_version(), kSchemaVersion);
    }
    EXPECT_EQ(schema_names(*results[0]), kFinal);
    // An old file keeps its journal cursor after step 4, giving 1; a new file has none.
    EXPECT_EQ(column(*results[0], "SELECT COUNT(*) FROM cursors"), std::vector<std::string>{round % 2 ? "1" : "0"});
  }
}

// The folder may be refused when the file is made private or by SQLite's own open; both paths give
// an error of kind Sqlite with a message.
TEST(Schema, UnopenableFileReportsSqliteError) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "state.db");  // a folder where the file should be
  auto db = open(dir / "state.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, Error::Kind::Sqlite);
  EXPECT_FALSE(db.error().message.empty());
}

// Counting allocations would put every one of the process behind SQLite's
// global lock; with counting off the library reports none used.
TEST(Schema, AllocationsAreNotCounted) {
  test::TempDir dir;
  auto db = open(dir / "state.db");
  ASSERT_TRUE(db);
  // A blob of 100000 bytes makes SQLite allocate for certain, so a reading of zero shows that
  // counting is off.
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000));"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

// SQLite itself reads an unbound parameter as NULL, so a missing argument would quietly give wrong
// rows; bind reports the mismatch instead.
TEST(Statements, ParameterCountMustMatch) {
  test::TempDir dir;
  auto db = open(dir / "state.db");
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    int given;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT ?1, ?2", 2, true}, {"SELECT ?1, ?2", 1, false}, {"SELECT ?1, ?2", 3, false},
      {"SELECT 1", 0, true},      {"SELECT 1", 1, false},
  };
  for (const Case& c : cases) {
    auto st = db->prepare(c.sql);
    ASSERT_TRUE(st);
    // The number of arguments to bind is fixed when compiling, so each count needs its own call.
    Result<void> r = c.given == 0   ? st->bind()
                     : c.given == 1 ? st->bind(int64_t{1})
                     : c.given == 2 ? st->bind(int64_t{1}, int64_t{2})
                                    : st->bind(int64_t{1}, int64_t{2}, int64_t{3});
    EXPECT_EQ(bool(r), c.ok) << c.sql << " with " << c.given;
    if (!r) {
      EXPECT_EQ(r.error().kind, Error::Kind::ParameterCount);
    }
  }
  // query_count and query_exists check the same way, and report a query
  // without rows.
  auto st = db->prepare("SELECT COUNT(*) FROM inbox WHERE path = ?1");
  // query_count binds no values, so a query with a parameter is refused before it is stepped.
  EXPECT_EQ(query_count(*st).error().kind, Error::Kind::ParameterCount);
  st = db->prepare("SELECT 1 FROM inbox WHERE path = ?1");
  // Without a matching row a plain SELECT 1 yields no row at all, which is an error here and not
  // false. Queries for query_exists must therefore return a row in both cases, as SELECT EXISTS
  // does.
  EXPECT_EQ(query_exists(*st, "x").error().kind, Error::Kind::NoRows);
  st = db->prepare("SELECT COUNT(*) FROM inbox");
  // COUNT over an empty table still returns one row, so this is 0 and not NoRows.
  EXPECT_EQ(*query_count(*st), 0);
  // Two statements in one query text are refused, not half run.
  EXPECT_FALSE(db->prepare("SELECT 1; DELETE FROM meta"));
}

TEST(Statements, CacheKeepsSixteenAndServesNestedUse) {
  test::TempDir dir;
  auto db = open(dir / "state.db");
  ASSERT_TRUE(db);
  // The same text asked for while in use is prepared a second time.
  auto a = db->cached("SELECT ?1");
  // cached() takes an entry out of the cache when it hands it out, so the second request cannot
  // get the statement that a holds. The different bindings and results below show that the two do
  // not share state.
  auto b = db->cached("SELECT ?1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->bind(int64_t{1}) && b->bind(int64_t{2}));
  ASSERT_TRUE(*a->step() && *b->step());
  EXPECT_EQ(*a->int64(0), 1);
  EXPECT_EQ(*b->int64(0), 2);
  // Cycling through more texts than the cache holds keeps every one working,
  // and a statement back from the cache comes with its bindings cleared.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 20; ++i) {
      auto st = db->cached("SELECT ?1 + " + std::to_string(i));
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind(int64_t{round}));
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(*st->int64(0), round + i);
    }
  // The last text the loop used, so it is the one most recently given to the cache.
  auto again = db->cached("SELECT ?1 + 19");
  ASSERT_TRUE(again);
  // NULL plus 19 is NULL, whereas a binding left from the last round would give 21.
  ASSERT_TRUE(again->bind(Null{}));
  ASSERT_TRUE(*again->step());
  EXPECT_TRUE(again->is_null(0));
}

}  // namespace
}  // namespace kr::state
