#include "platform/host.h"

#include <limits.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kr::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string machine_type() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

void keep_freed_memory_for_reuse() {
  // Fixing either threshold stops the allocator from adjusting both, so both
  // are set: the mapping threshold at its highest, the trim threshold above
  // what an ingest or a restore holds at once.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace kr::platform
