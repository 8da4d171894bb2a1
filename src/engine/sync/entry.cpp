#include "engine/sync/apply.h"
#include "platform/dir_listing.h"

namespace kr::engine::sync {

std::expected<DiskEntry, std::error_code> disk_entry(const std::string& abs) {
  std::optional<platform::ListedEntry> e;
  if (std::error_code ec = platform::system_lister().stat_entry(abs, e)) return std::unexpected(ec);
  DiskEntry out;
  if (!e) return out;
  switch (e->kind) {
    case platform::EntryKind::File:
      out.kind = DiskEntry::Kind::File;
      out.size = static_cast<int64_t>(e->size);
      out.modified_ns = e->modified_ns;
      break;
    case platform::EntryKind::Dir: out.kind = DiskEntry::Kind::Folder; break;
    default: out.kind = DiskEntry::Kind::Other; break;
  }
  return out;
}

bool Expect::holds(const DiskEntry& e) const {
  if (any) return true;
  if (absent) return e.kind == DiskEntry::Kind::Missing;
  return e.kind == DiskEntry::Kind::File && e.size == size && e.modified_ns == modified_ns;
}

}  // namespace kr::engine::sync
