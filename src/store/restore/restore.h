// Stored versions written back to disk.
//
//   std::string tmp = restore::temp_path(target);        // ".~kr-{12 hex}.tmp" beside it
//   KR_CHECK(restore::write_version(reader, version, tmp));
//   ... rename tmp over target ...
//   auto summary = restore::restore_all(vault, scan, versions, dest, false, {}, stop);
//
// Content is streamed chunk by chunk, proven against the version's BLAKE3
// hash and given its recorded modification time. restore_all writes each
// version through a temporary sibling and renames it into place only after
// both succeeded, so a file under its final name is always complete; a run
// that fails or stops leaves no temporary file behind. Paths from the vault
// are refused when they could reach outside the destination: a ".." part
// ("/" and "\" both separate), a root, a drive or device prefix, and a
// symbolic link among the folders on the way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend/error.h"
#include "store/model/records.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"

namespace kr::store {
struct Vault;
}

namespace kr::store::restore {

struct RestoreSummary {
  uint64_t restored = 0;
  uint64_t bytes = 0;    // sum of the restored versions' sizes
  uint64_t skipped = 0;  // target existed and overwriting was off
  uint64_t fetched = 0;  // downloaded by the run's reader
  bool stopped = false;
};

// Called after each restored version is in place; never for skipped ones.
using Progress = std::function<void(const FileVersion&)>;

// Writes the version's content to target (created or truncated; a symbolic
// link there is refused), checks it against the version's hash and sets its
// modification time when modified_ns > 0. A failed write removes the file.
Result<void> write_version(Reader& reader, const FileVersion& version, const std::string& target);

// The whole content in memory, checked against the version's hash.
Result<Bytes> read_version(Reader& reader, const FileVersion& version);

// The target with its file name replaced by ".~kr-" + 12 random hex + ".tmp".
std::string temp_path(const std::string& target);

// The path's components when it stays below its folder under Windows path
// rules: "/" and "\" separate, empty parts and later "." parts are ignored.
// Refused (Corrupt "refusing to write to unsafe path \"...\""): empty, a
// first ".", any "..", a root, a drive letter or \\server form.
Result<std::vector<std::string>> safe_components(std::string_view path);
// The same check; on acceptance the text unchanged.
Result<std::string> safe_path(std::string_view path);

// Restores versions under dest in fetch order with one planned reader.
Result<RestoreSummary> restore_all(const Vault& vault, const IndexedScan& scan,
                                   const std::vector<const FileVersion*>& versions, const std::string& dest,
                                   bool overwrite, const Progress& progress, const std::atomic<bool>& stop);

}  // namespace kr::store::restore
