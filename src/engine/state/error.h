// The state database's error value: SQLite's own result code and message, or
// one of the wrapper's own failures (a wrong number of bound parameters, a
// query that returned no row, a column that does not hold the expected type,
// a database that a reader found missing).
#pragma once

#include <expected>
#include <string>

namespace kr::state {

struct Error {
  enum class Kind { Sqlite, ParameterCount, NoRows, Conversion, Missing };

  Kind kind = Kind::Sqlite;
  int code = 0;  // SQLite's extended result code; 0 for the wrapper's own kinds
  std::string message;

  // The text a user sees: SQLite's message, or the wrapper's.
  const std::string& display() const { return message; }
  bool is_busy() const { return kind == Kind::Sqlite && (code & 0xff) == 5; }
  bool is_missing() const { return kind == Kind::Missing; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kr::state
