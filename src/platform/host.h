// What the system says about this computer.
#pragma once

#include <string>

namespace kr::platform {

// The host name the system reports; empty when it reports none.
std::string host_name();

// The machine type the kernel reports ("x86_64", "aarch64"); empty when it
// reports none.
std::string machine_type();

// At the program's start: buffers of up to 32 MiB that a job frees stay with
// the allocator for the job's next ones. By default the allocator hands the
// top of its heap back once it is a few buffers large, and every fresh page
// then faults on first touch (costly in a virtual machine), on the thread
// that reads files or fills packs. return_free_memory gives it all back once
// the job is done.
void keep_freed_memory_for_reuse();

// Hands the memory that the allocator keeps for reuse back to the system:
// after a large job, so that an idle program does not go on holding the
// peak of the job's buffers.
void return_free_memory();

}  // namespace kr::platform
