// What the system says about this computer.
#pragma once

#include <string>

namespace kr::platform {

// The host name the system reports; empty when it reports none.
std::string host_name();

// The machine type the kernel reports ("x86_64", "aarch64"); empty when it
// reports none.
std::string machine_type();

}  // namespace kr::platform
