// What the system says about this computer.
#pragma once

#include <string>

namespace kr::platform {

// The host name the system reports; empty when it reports none.
std::string host_name();

// The machine type the kernel reports ("x86_64", "aarch64"); empty when it
// reports none.
std::string machine_type();

// Freed buffers of a megabyte or more go back to the system at once. The
// allocator otherwise raises that threshold after freeing the first large
// buffer and keeps the pack and file buffers of sealing workers on its heap,
// so the peak memory of an ingest grows with the workers' churn.
void return_large_buffers_at_once();

}  // namespace kr::platform
