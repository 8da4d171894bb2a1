#include "engine/state/state_db.h"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/private_file.h"

namespace kr::state {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The page cache of a writing connection, in KiB. A pull or an inbox pass
// writes thousands of rows in one transaction; with the default 2 MiB its
// pages spill to the log before the commit and are written there again.
constexpr int kWriterCacheKiB = 16384;

// How much of one statement's journal (the pages it changes that the
// transaction had changed already, kept to undo that statement alone) stays
// in memory before it goes to a temporary file. A row written with the file
// totals' triggers, inside a pass of thousands, needs about 40 KiB; at
// SQLite's 64 KiB the journal of a long transaction ends up in a file, and
// every such row writes its pages there.
constexpr int kStatementJournalInMemory = 1 << 20;

// Settings for the whole library, made once before its first connection:
// every connection of the program is opened here.
void configure_library() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
    // Counting every allocation of the process puts each one behind one
    // global lock, which many engines starting at once contend for.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

Error sqlite_error(sqlite3* db) {
  return Error{Error::Kind::Sqlite, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

bool only_blanks(const char* tail) {
  for (; tail && *tail; ++tail)
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') return false;
  return true;
}

// Switching to WAL needs the file to itself for a moment, and SQLite does
// not run the busy handler for that switch: a second connection opening the
// same file at the same time would fail at once. Retry within the busy time.
Result<void> set_journal_mode(StateDb& db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    auto r = db.execute_batch("PRAGMA journal_mode = WAL");
    if (r || !r.error().is_busy() || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

StateDb::StateDb(StateDb&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), clock_(std::move(other.clock_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

StateDb& StateDb::operator=(StateDb&& other) noexcept {
  if (this != &other) {
    for (auto& e : cache_) sqlite3_finalize(e.stmt);
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    clock_ = std::move(other.clock_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

StateDb::~StateDb() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  // close_v2 waits for statements still alive instead of failing.
  if (db_) sqlite3_close_v2(db_);
}

Error StateDb::last_error() const { return sqlite_error(db_); }

Result<Statement> StateDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK)
    return std::unexpected(last_error());
  if (!stmt) return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_MISUSE, "empty statement"});
  if (tail && tail < sql.data() + sql.size() &&
      !only_blanks(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_MISUSE, "more than one statement in a single query"});
  }
  return Statement(this, stmt, std::string(sql), false);
}

Result<Statement> StateDb::cached(std::string_view sql) {
  for (size_t i = cache_.size(); i-- > 0;) {
    if (cache_[i].sql != sql) continue;
    CacheEntry e = std::move(cache_[i]);
    cache_.erase(cache_.begin() + static_cast<ptrdiff_t>(i));
    return Statement(this, e.stmt, std::move(e.sql), true);
  }
  auto st = prepare(sql);
  if (!st) return st;
  st->cached_ = true;
  return st;
}

void StateDb::give_back(Statement& st) {
  st.reset();
  // A statement asked for again while in use was prepared twice; keep one.
  for (const auto& e : cache_)
    if (e.sql == st.sql_) {
      sqlite3_finalize(st.stmt_);
      return;
    }
  cache_.push_back(CacheEntry{std::move(st.sql_), st.stmt_});
  if (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
}

Result<void> StateDb::execute_batch(std::string_view sql) {
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

int64_t StateDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t StateDb::changes_made() const { return sqlite3_total_changes64(db_); }

bool StateDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<int64_t> StateDb::user_version() {
  auto st = prepare("PRAGMA user_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error{Error::Kind::NoRows, 0, "query returned no rows"});
  return st->int64(0);
}

Result<StateDb> open(const std::filesystem::path& path) {
  // Every file name and the whole history are in here: only this user may
  // read the folder and the files, whatever the umask. SQLite gives the -wal
  // and -shm files it makes the database's own mode; older ones are narrowed.
  auto refused = [&](const std::string& what, std::error_code ec) {
    return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_CANTOPEN, "making " + what + " private: " + ec.message()});
  };
  if (path.has_parent_path()) {
    if (std::error_code ec = platform::make_private_dirs(path.parent_path().string()))
      return refused(path.parent_path().string(), ec);
  }
  if (std::error_code ec = platform::keep_private_file(path.string(), true)) return refused(path.string(), ec);
  for (const char* suffix : {"-wal", "-shm"})
    if (std::error_code ec = platform::keep_private_file(path.string() + suffix, false))
      return refused(path.string() + suffix, ec);
  configure_library();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = raw ? sqlite_error(raw) : Error{Error::Kind::Sqlite, rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  StateDb db(raw);
  // Before the journal mode, so that a connection opening the same file at
  // the same moment waits for the other one instead of failing.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto r = set_journal_mode(db); !r) return std::unexpected(std::move(r.error()));
  if (auto r = db.execute_batch("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -" + std::to_string(kWriterCacheKiB));
      !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = migrate(db); !r) return std::unexpected(std::move(r.error()));
  return db;
}

Result<StateDb> open_read_only(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return std::unexpected(Error{Error::Kind::Missing, 0, "there is no state database yet"});
  configure_library();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = raw ? sqlite_error(raw) : Error{Error::Kind::Sqlite, rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  StateDb db(raw);
  // The journal mode and synchronous setting are the writers' business; a
  // reader only waits while the engine holds a lock.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // SQLite reads nothing until the first statement: a file that is no
  // database fails here rather than in the first reader's query.
  if (auto v = db.user_version(); !v) return std::unexpected(std::move(v.error()));
  return db;
}

Result<bool> query_exists(Statement& st, std::string_view param) {
  if (auto r = st.bind(param); !r) return std::unexpected(std::move(r.error()));
  auto row = st.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error{Error::Kind::NoRows, 0, "query returned no rows"});
  return st.flag(0);
}

Result<int64_t> query_count(Statement& st) {
  if (auto r = st.bind(); !r) return std::unexpected(std::move(r.error()));
  auto row = st.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error{Error::Kind::NoRows, 0, "query returned no rows"});
  return st.int64(0);
}

}  // namespace kr::state
