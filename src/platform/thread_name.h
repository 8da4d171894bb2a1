// A thread's name: kept whole for the thread's own reading (a crash report
// names "sync /home/you/Work"), and its first 15 bytes given to the system for
// process listings and debuggers.
//
//   std::thread([] { platform::set_thread_name("upload"); ... });
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr::platform {

// The longest name kept whole; a longer one is cut at a character boundary.
inline constexpr size_t kThreadNameMax = 4096;

// Names the calling thread; called first thing on the thread itself.
void set_thread_name(std::string_view name);

// The calling thread's name as set_thread_name gave it; empty when it was
// never named that way.
std::string thread_name();

// The same into out (NUL-terminated, cut to capacity - 1 bytes); returns its
// length. Async-signal-safe.
size_t copy_thread_name(char* out, size_t capacity) noexcept;

}  // namespace kr::platform
