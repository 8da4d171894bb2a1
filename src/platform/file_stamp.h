// What tells one state of a file from a later one without reading it: which
// file it is, its size and its times. A cache of what a file said is still
// good while the file's stamp is the same.
#pragma once

#include <cstdint>
#include <string>

namespace kr::platform {

struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Following links; a path that names nothing (or cannot be looked at) has the
// stamp of no file.
FileStamp file_stamp(const std::string& path);

}  // namespace kr::platform
