// The whole vault read at once, and which versions of each path are current.
//
//   Scan scan = KR_TRY(vault.scan());
//   auto current = model::current_version_list(scan.versions);  // one per path, no deletions
//   auto kept = model::kept_versions(scan.versions, scan.replaced, cutoff_ms);
//
// A scan reads, per device, the newest checkpoint and the journal segments
// after it, then every index segment. The journal is read before the index,
// and a device stores a pack's index segment before the journal segment that
// uses it, so every pack a version read here needs is in `index`. A scan is
// not a snapshot; it holds no lock. An object that does not open or parse is
// listed in `damaged` by its key and the scan goes on without it: only what
// that object held is missing. The model functions borrow from the lists they
// are given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/backend/error.h"
#include "store/model/records.h"
#include "store/pack/pack.h"

namespace kr::store {

// A journal or index object that does not open or parse, and why.
struct DamagedObject {
  std::string key;
  Error error;
};

struct Scan {
  // Checkpoint versions of every device (device order), then the files of the
  // later segments (device order, listing order, order inside a segment).
  std::vector<FileVersion> versions;
  // The replaced records of every device's newest checkpoint.
  std::vector<Replaced> replaced;
  // Every object under "index/", in listing order, with its key.
  std::vector<std::pair<std::string, pack::IndexSegment>> index;
  // Per device with any journal object: its highest journal sequence number
  // (checkpoints included), 0 when no key has a readable number.
  std::unordered_map<std::string, uint64_t> journal_heads;
  // Objects that were listed but left out: checkpoints, journal segments,
  // then index segments.
  std::vector<DamagedObject> damaged;
  // Journal objects and index segments read with members or lists this
  // build does not know (model::wholly_read), by key: a newer build wrote
  // them.
  std::vector<std::string> unread;

  // Every version, then every replaced record, in list order, borrowed.
  static std::pair<std::span<const FileVersion>, std::span<const Replaced>> drain_versions(
      const std::vector<FileVersion>& versions, const std::vector<Replaced>& replaced) {
    return {versions, replaced};
  }
};

struct KeptVersion {
  const FileVersion* version = nullptr;  // superseded, its chunks stay live
  std::string_view by;                   // author of what superseded it
  int64_t replaced_ms = 0;
  bool deleted = false;  // what superseded it was a deletion
};

// Hashes a path text by its bytes, for lookups by string_view.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Path to its current versions: none of them is ordered against another by
// version vector.
using CurrentVersions = std::unordered_map<std::string_view, std::vector<const FileVersion*>, PathHash>;

namespace model {

// A version is dropped when an earlier one of its path is equal or newer;
// otherwise it removes the versions it supersedes and joins the list.
CurrentVersions current_versions(const std::vector<FileVersion>& versions);

// One version per path: content beats a deletion, then the later at_ms, then
// the greater author, then the later in the list; a path whose choice is a
// deletion is left out. No defined order.
std::vector<std::pair<std::string_view, const FileVersion*>> current_version_list(
    const std::vector<FileVersion>& versions);

// Superseded contents still inside the history window (replaced after the
// cutoff), newest replacement first, each (path, hash) once, never one that a
// current version of its path still has.
std::vector<KeptVersion> kept_versions(const std::vector<FileVersion>& versions, const std::vector<Replaced>& replaced,
                                       int64_t cutoff_ms);

// The device part of a journal or index key: the text between the first and
// the second '/', or everything after the first; none without any '/'.
std::optional<std::string_view> split_key(std::string_view key);

}  // namespace model
}  // namespace kr::store
