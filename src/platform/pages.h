// Large buffers mapped straight from the system, apart from the allocator's
// heap: whole pages, aligned to 2 MiB once they can hold a huge page (and
// backed by huge pages where the system offers them), and handed back the
// moment they are freed. For buffers of many MiB that come and go, packs
// among them: in the heap, one aligned buffer after another splits it and
// leaves freed room that the next one does not fit, so that the memory
// held grows; and a durable write goes to the disk straight from a buffer
// that starts on a page (write_file).
#pragma once

#include <cstddef>
#include <vector>

#include "common/uninit.h"

namespace kr::platform {

// At least `bytes` bytes of zeroed, page-aligned memory; throws
// std::bad_alloc when the system has none. `huge`: aligned and backed by
// huge pages as above; off for a buffer sized for the worst case that
// mostly holds kilobytes (a seal worker's scratch), where the first byte
// written would pull in a whole 2 MiB page that stays.
void* map_pages(size_t bytes, bool huge = true);
// Gives back what map_pages(bytes) returned.
void unmap_pages(void* start, size_t bytes) noexcept;

// A vector allocator on map_pages that, like UninitAllocator, leaves new
// bytes as they are.
template <class T, bool Huge = true>
struct PageAllocator : UninitAllocator<T> {
  template <class U>
  struct rebind {
    using other = PageAllocator<U, Huge>;
  };
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U, Huge>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(map_pages(n * sizeof(T), Huge)); }
  void deallocate(T* p, size_t n) noexcept { unmap_pages(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U, Huge>&) const noexcept {
    return true;
  }
};

using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;
// Small pages only, faulted in as they are written.
using SmallPageBytes = std::vector<uint8_t, PageAllocator<uint8_t, false>>;

}  // namespace kr::platform
