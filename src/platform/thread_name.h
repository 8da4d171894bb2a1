// The name a thread shows in the system's process listings and debuggers.
#pragma once

#include <string>
#include <thread>

namespace kr::platform {

// The system keeps the first 15 bytes.
void name_thread(std::thread& thread, const std::string& name);

}  // namespace kr::platform
