// The time text of log lines, crash-report names and conflict-copy names:
// "YYYY-MM-DD HHMMSSZ" in UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kr {

// Milliseconds since the Unix epoch; times before 1970 round down to the
// second before.
std::string time_text(int64_t ms);

// The same 18 characters written into out without allocating or locking, so
// that a handler of a fatal signal may call it. Years outside 0 to 9999 are
// clamped to them.
inline constexpr size_t kTimeTextSize = 18;
void write_time_text(int64_t ms, char* out) noexcept;

// The wall clock in milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace kr
