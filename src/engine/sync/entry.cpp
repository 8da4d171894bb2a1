/*
 * Turns what the platform reports about a path into a DiskEntry, and compares such an entry with
 * what was expected: still looks at kind, size, modified time and inode, and holds asks for the
 * change time as well.
 */
#include "engine/sync/apply.h"
#include "platform/out_file.h"

namespace kr::engine::sync {

std::expected<DiskEntry, std::error_code> disk_entry(const std::string& abs) {
  platform::NameInfo info;
  if (std::error_code ec = platform::path_info(abs, info)) return std::unexpected(ec);
  DiskEntry out;
  switch (info.kind) {
    case platform::NameKind::Missing: return out;
    case platform::NameKind::File:
      out.kind = DiskEntry::Kind::File;
      out.size = info.size;
      out.modified_ns = info.modified_ns;
      break;
    case platform::NameKind::Folder: out.kind = DiskEntry::Kind::Folder; break;
    default: out.kind = DiskEntry::Kind::Other; break;
  }
  out.inode = info.inode;
  out.changed_ns = info.changed_ns;
  return out;
}

// True for a time on a whole second: 5'000'000'000 ns is coarse, 5'000'000'001 ns is not.
bool coarse_time(int64_t modified_ns) { return modified_ns % 1'000'000'000 == 0; }

bool Expect::still(const DiskEntry& e) const {
  if (any) return true;
  if (absent) return e.kind == DiskEntry::Kind::Missing;
  // An expected inode of 0 leaves the inode out of the comparison.
  return e.kind == DiskEntry::Kind::File && e.size == size && e.modified_ns == modified_ns &&
         (inode == 0 || e.inode == inode);
}

bool Expect::holds(const DiskEntry& e) const {
  return still(e) && (any || absent || changed_ns == 0 || e.changed_ns == changed_ns);
}

}  // namespace kr::engine::sync
