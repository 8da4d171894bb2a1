// What the system says about this computer.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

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

// At the program's start: as many open files as the system lets this
// process have (the soft limit raised to the hard one). Every synced folder's
// engine runs in this process with its databases, watcher, folders of a pass
// and connections, and the usual soft limit of 1024 is soon reached by a few
// of them at once. Fails when the limit cannot be read or changed; it then
// stays as it was.
std::error_code raise_open_files_limit();

// For a large buffer just made: asks the kernel to back the whole 2 MiB
// pages inside it with huge pages where the system offers them, so that
// filling it faults a few times instead of once per 4 KiB page (each fault
// is costly in a virtual machine: a fresh 16 MiB buffer took 61 ms to fill
// with small pages and 2 ms with huge ones here). Does nothing where they
// are not offered, and for buffers too small to hold one.
void prefer_huge_pages(const void* start, size_t length);

// Hands the memory that the allocator keeps for reuse back to the system:
// after a large job, so that an idle program does not go on holding the
// peak of the job's buffers.
void return_free_memory();

}  // namespace kr::platform
