/*
 * Carries one SQL statement from its parameters to its rows through SQLite's C interface, turning
 * failed calls into Error values. A caller binds, then steps and reads columns of the current row,
 * or runs to the end; another round needs a reset first, as SQLite refuses to bind a statement
 * that has been stepped. A non-null stmt_ marks the object that owns the handle, which moves pass
 * on and release gives up.
 */
#include "engine/state/statement.h"

#include <sqlite3.h>

#include "common/utf8.h"
#include "engine/state/state_db.h"

namespace kr::state {

// Clearing the source's handle turns its destructor into a no-op; otherwise both objects would
// give up the same statement.
Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(other.stmt_), sql_(std::move(other.sql_)), cached_(other.cached_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten: release reads the old owner_ and cached_ to
    // choose where the old handle goes.
    release();
    owner_ = other.owner_;
    stmt_ = other.stmt_;
    sql_ = std::move(other.sql_);
    cached_ = other.cached_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// The handle is cleared only after give_back, which receives this object with stmt_ still set. A
// second call does nothing.
void Statement::release() {
  if (!stmt_) return;
  if (cached_ && owner_) owner_->give_back(*this);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// SQLite reports the highest parameter index, not the number of uses: "?1 ... ?1" wants one value,
// "?1 ... ?3" wants three.
Result<void> Statement::check_count(size_t given) const {
  size_t want = static_cast<size_t>(parameter_count());
  if (want == given) return {};
  return std::unexpected(Error{Error::Kind::ParameterCount, 0,
                               "wrong number of parameters: the statement names " + std::to_string(want) + ", " +
                                   std::to_string(given) + " given"});
}

// SQLite keeps the error per connection, so this must run before another call on that connection
// replaces it.
Error Statement::error_here() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return Error{Error::Kind::Sqlite, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// The names are indexed by SQLite's type codes, 1 (integer) to 5 (NULL). Reading an integer column
// "size" at 0 as text gives "column 0 (size) holds an integer, expected text".
Error Statement::conversion(int col, std::string_view expected) const {
  static constexpr const char* names[] = {"", "an integer", "a real", "text", "a blob", "NULL"};
  int type = sqlite3_column_type(stmt_, col);
  const char* name = type >= 1 && type <= 5 ? names[type] : "a value";
  const char* column = sqlite3_column_name(stmt_, col);
  return Error{Error::Kind::Conversion, 0,
               "column " + std::to_string(col) + " (" + (column ? column : "?") + ") holds " + name + ", expected " +
                   std::string(expected)};
}

Result<void> Statement::bind_one(int i, int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind_one(int i, std::string_view v) {
  // A null pointer would bind NULL, so an empty view without data binds "" instead.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go once this returns.
  if (sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind_one(int i, const Blob& v) {
  // A null pointer would bind NULL, not an empty blob.
  static const uint8_t empty = 0;
  const void* data = v.bytes.empty() ? &empty : v.bytes.data();
  if (sqlite3_bind_blob64(stmt_, i, data, v.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind_one(int i, Null) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind_one(int i, const std::optional<std::string>& v) {
  if (!v) return bind_one(i, Null{});
  return bind_one(i, std::string_view(*v));
}

Result<void> Statement::bind_one(int i, const std::optional<int64_t>& v) {
  if (!v) return bind_one(i, Null{});
  return bind_one(i, *v);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_here());
}

Result<int64_t> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // The connection's count from its latest INSERT, UPDATE or DELETE, without rows changed by
  // triggers; after another kind of statement it is still the earlier number.
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::reset() {
  // The result only repeats the failure of the last step, which step already returned. Bindings
  // survive a reset, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<int64_t> Statement::int64(int col) const {
  // Checked first because SQLite would convert silently: the text "12abc" would read as 12 and
  // NULL as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(conversion(col, "an integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<bool> Statement::flag(int col) const {
  auto n = int64(col);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(conversion(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite, so a NUL character inside the text does not cut it short.
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(s))
    return std::unexpected(Error{Error::Kind::Conversion, 0, "column " + std::to_string(col) + " holds invalid UTF-8"});
  return s;
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  auto s = text(col);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<int64_t>> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>{};
  auto n = int64(col);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<int64_t>(*n);
}

Result<std::span<const uint8_t>> Statement::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::unexpected(conversion(col, "a blob"));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite returns a null pointer for a blob of length zero; a NULL column was already refused
  // above.
  if (!p) return std::span<const uint8_t>{};
  return std::span<const uint8_t>(p, n);
}

}  // namespace kr::state
