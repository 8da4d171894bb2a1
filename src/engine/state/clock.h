// Times as the state database stores them.
#pragma once

#include <chrono>
#include <cstdint>

namespace kr::state {

// Milliseconds since the Unix epoch: whole seconds × 1000 plus the sub-second
// nanoseconds ÷ 1,000,000; 0 for a time before 1970.
int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// The wall clock, as ms_since_epoch.
int64_t now_ms();

// A file's modification time as signed nanoseconds since the epoch; negative
// before 1970.
int64_t system_time_ns(std::chrono::system_clock::time_point t);

}  // namespace kr::state
