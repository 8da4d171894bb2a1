// The time text of log lines, crash-report names and conflict-copy names:
// "YYYY-MM-DD HHMMSSZ" in UTC.
#pragma once

#include <cstdint>
#include <string>

namespace kr {

// Milliseconds since the Unix epoch; times before 1970 round down to the
// second before.
std::string time_text(int64_t ms);

// The wall clock in milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace kr
