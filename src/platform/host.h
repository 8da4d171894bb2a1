// What the system says about this computer.
#pragma once

#include <string>

namespace kr::platform {

// The host name the system reports; empty when it reports none.
std::string host_name();

// The machine type the kernel reports ("x86_64", "aarch64"); empty when it
// reports none.
std::string machine_type();

// Hands the memory that the allocator keeps for reuse back to the system:
// after a large job, so that an idle program does not go on holding the
// peak of the job's buffers.
void return_free_memory();

}  // namespace kr::platform
