// What the system says about this computer.
#pragma once

#include <string>

namespace kr::platform {

// The host name the system reports; empty when it reports none.
std::string host_name();

}  // namespace kr::platform
