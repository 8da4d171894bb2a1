// The name a thread shows in the system's process listings and debuggers.
#pragma once

#include <string>

namespace kr::platform {

// Names the calling thread; the system keeps the first 15 bytes.
void name_current_thread(const std::string& name);

}  // namespace kr::platform
