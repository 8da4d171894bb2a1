/*
 * Buffers come straight from mmap and go back by munmap, with failures thrown as std::bad_alloc.
 * Small or plain requests take one mapping, while huge ones are mapped too long and trimmed to an
 * aligned start. unmap_pages recomputes the length from the byte count, so callers must pass the
 * same count.
 */
#include "platform/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "platform/host.h"

namespace kr::platform {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHuge = size_t{2} << 20;

// 4097 gives 8192, and 0 still gives one page, as mmap refuses a zero length.
size_t whole_pages(size_t bytes) { return bytes == 0 ? kPage : (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

void* map_pages(size_t bytes, bool huge) {
  const size_t length = whole_pages(bytes);
  // A size near the top of size_t wraps round to 0 in whole_pages.
  if (length < bytes) throw std::bad_alloc();
  if (length < kHuge || !huge) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Where the system backs every large mapping with huge pages unasked.
    if (length >= kHuge) (void)::madvise(p, length, MADV_NOHUGEPAGE);
    return p;
  }
  // Mapped with room to spare, then trimmed to start on a huge page.
  if (length + kHuge < length) throw std::bad_alloc();
  void* p = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto base = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = (base + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  if (start > base) ::munmap(p, start - base);
  uintptr_t end = start + length;
  if (base + length + kHuge > end) ::munmap(reinterpret_cast<void*>(end), base + length + kHuge - end);
  prefer_huge_pages(reinterpret_cast<void*>(start), length);
  return reinterpret_cast<void*>(start);
}

void unmap_pages(void* start, size_t bytes) noexcept {
  if (start != nullptr) ::munmap(start, whole_pages(bytes));
}

}  // namespace kr::platform
