// One prepared SQLite statement of a StateDb connection.
//
//   auto st = KR_TRY(db.cached("SELECT path FROM files WHERE path = ?1"));
//   KR_CHECK(st.bind(path));          // exactly the parameters the text names
//   while (KR_TRY(st.step())) use(KR_TRY(st.text(0)));
//
// A statement taken from the connection's cache goes back to it (reset, its
// bindings cleared) when the Statement is dropped; any other one is finalized.
// A Statement must not outlive the StateDb that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/state/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kr::state {

class StateDb;

// A blob parameter. An empty span binds an empty blob, never NULL.
struct Blob {
  std::span<const uint8_t> bytes;
};

// SQL NULL as a parameter.
struct Null {};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?n in order. A count that differs from the number of
  // parameters the text names is an error and binds nothing.
  template <class... Args>
  Result<void> bind(const Args&... args) {
    Result<void> r = check_count(sizeof...(Args));
    [[maybe_unused]] int i = 0;
    ((r = r ? bind_one(++i, args) : r), ...);
    return r;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end; the number of rows the statement changed.
  Result<int64_t> run();
  // Ready for another round with new bindings.
  void reset();

  int parameter_count() const;

  // Column readers for the current row. A value of another storage class than
  // the one asked for is a conversion error; the optional readers take NULL as
  // none.
  bool is_null(int col) const;
  Result<int64_t> int64(int col) const;
  Result<bool> flag(int col) const;  // any non-zero integer is true
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  // Valid until the next step or reset.
  Result<std::span<const uint8_t>> blob(int col) const;

 private:
  friend class StateDb;
  Statement(StateDb* owner, sqlite3_stmt* stmt, std::string sql, bool cached)
      : owner_(owner), stmt_(stmt), sql_(std::move(sql)), cached_(cached) {}

  void release();
  Result<void> check_count(size_t given) const;
  Result<void> bind_one(int i, int64_t v);
  Result<void> bind_one(int i, int v) { return bind_one(i, static_cast<int64_t>(v)); }
  Result<void> bind_one(int i, uint32_t v) { return bind_one(i, static_cast<int64_t>(v)); }
  Result<void> bind_one(int i, std::string_view v);
  Result<void> bind_one(int i, const std::string& v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, const char* v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, const Blob& v);
  Result<void> bind_one(int i, Null);
  Result<void> bind_one(int i, const std::optional<std::string>& v);
  Result<void> bind_one(int i, const std::optional<int64_t>& v);
  Error error_here() const;
  Error conversion(int col, std::string_view expected) const;

  StateDb* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool cached_ = false;
};

}  // namespace kr::state
