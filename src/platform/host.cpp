#include "platform/host.h"

#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

std::error_code raise_open_files_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {errno, std::system_category()};
  // No limit above it: the kernel's own ceiling for one process (its default).
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return {errno, std::system_category()};
  return {};
}

void prefer_huge_pages(const void* start, size_t length) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t from = (reinterpret_cast<uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(start) + length) & ~(kHuge - 1);
  // Only advice: a kernel without huge pages refuses it, and nothing changes.
  if (start != nullptr && to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)start;
  (void)length;
#endif
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace kr::platform
