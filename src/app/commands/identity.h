// What a folder and a vault are, as the folder commands tell them apart: a
// folder by the folder on disk (its file system and its number there), so
// that neither a second name, a link nor a bind mount makes it another
// folder; a vault by what it is, however its location is written.
//
//   FolderAt f = folder_at(absolute);          // once, where the command takes it
//   if (same_folder(f, other)) ...             // the same tree under two names
//   if (lies_in(f, other)) ...                 // f is other or lies inside it
//   if (same_vault(location, other_location)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir.h"

namespace kr::commands {

struct FolderAt {
  std::string path;  // absolute, as the configuration keeps it
  std::string real;  // links followed; the absolute text where that fails
  bool exists = false;
  // The folder itself where it exists and each folder above it, innermost
  // first.
  std::vector<platform::FolderIdentity> up;

  const platform::FolderIdentity* id() const { return exists ? &up.front() : nullptr; }
};

// Asks the file system once: the real path and the identities above it.
FolderAt folder_at(std::string absolute);

// folder_at within the bound of a lookup on a folder's drive: a drive that
// does not answer gives the folder as its text alone (compared by real
// path, which is then that text).
FolderAt folder_within_bound(std::string absolute);

// The same folder on disk: by device and inode where both are there, else
// by real path.
bool same_folder(const FolderAt& a, const FolderAt& b);

// Whether inner is outer or lies inside it, under any name of either.
bool lies_in(const FolderAt& inner, const FolderAt& outer);

// Whether inner is outer or lies inside it, by whole components of the texts
// as given.
bool path_within(std::string_view inner, std::string_view outer);

// A vault location as what it names: a folder vault's real path; an S3
// vault's endpoint (no trailing "/", scheme and host in lower case), bucket,
// prefix (no outer "/") and region (the default one filled in).
std::string vault_key(std::string_view location);

// Whether two vault locations name one vault: folder vaults by the folder
// on disk (or their real paths, ASCII letter case aside), S3 vaults by
// their keys.
bool same_vault(std::string_view a, std::string_view b);

// The folder of a folder vault's location; none for S3.
std::optional<FolderAt> vault_folder(std::string_view location);

}  // namespace kr::commands
