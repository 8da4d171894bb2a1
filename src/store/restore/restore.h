// Stored versions written back to disk.
//
//   KR_CHECK(restore::write_version(reader, version, dest, "docs/a.txt"));  // dest/docs/a.txt
//   auto summary = restore::restore_all(vault, scan, versions, dest, false, {}, stop);
//
// Content is streamed chunk by chunk, proven against the version's BLAKE3
// hash and given its recorded modification time, in a temporary sibling
// (".~kr-{12 hex}.tmp") that is renamed over the target only after both
// succeeded, so a file under its final name is always complete; a write that
// fails or stops leaves no temporary file behind. Paths from the vault are
// refused when they could reach outside the destination: a ".." part ("/"
// and "\" both separate), a root, a drive or device prefix, and a symbolic
// link among the folders on the way (the folders are opened one name at a
// time, and the temporary file and the rename are made inside the folder
// that was opened).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/out_file.h"
#include "store/backend/error.h"
#include "store/model/records.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"

namespace kr::store {
struct Vault;
}

namespace kr::store::restore {

// A version that could not be restored, and why.
struct RestoreFailure {
  std::string path;
  Error error;
};

struct RestoreSummary {
  uint64_t restored = 0;
  uint64_t bytes = 0;    // sum of the restored versions' sizes
  uint64_t skipped = 0;  // target existed and overwriting was off
  uint64_t failed = 0;   // could not be restored; `failures` says why
  uint64_t fetched = 0;  // downloaded by the run's reader
  bool stopped = false;
  std::vector<RestoreFailure> failures;  // in the order they were met
};

// Called after each restored version is in place, on the thread that put it
// there, one call at a time and in the order the versions are placed; never
// for skipped ones. A stop asked for from it keeps every later version out.
using Progress = std::function<void(const FileVersion&)>;

// Writes the version to dest/rel through a temporary sibling, replacing a
// file there (a link at the target is replaced itself, never followed).
// Missing folders on the way are made. A refused path is Corrupt with the
// unsafe-path text; on any failure the target stays as it was.
Result<void> write_version(Reader& reader, const FileVersion& version, const std::string& dest,
                           std::string_view rel);

// A file inside an open folder whose chunks a write may take: the file the
// version replaces holds most of them after a small edit.
struct LocalFile {
  const platform::Dir* dir = nullptr;
  std::string name;
};

// Where a write takes content from besides the vault, and when it stops.
struct WriteFrom {
  // Cut as the writer cuts content and named by keyed hash; a chunk the
  // version needs is read from there and checked against its id again just
  // before it is used, and fetched from the vault when it no longer matches.
  std::vector<LocalFile> files;
  // `name` is the version's own partial file (partial_name): the chunks that
  // an earlier try left in it and that prove to be the version's first ones
  // stay, and the write goes on after them; a try that the storage, a damaged
  // chunk or a stop cuts short keeps what it wrote for the next one. A
  // failure of this side (the disk, the hash) removes it.
  bool resume = false;
  // Looked at between chunks: once set, the write ends as Stopped.
  const std::atomic<bool>* stop = nullptr;
};

// The version's content in a new file `name` created inside an open folder,
// checked against the version's hash, given its modification time when
// modified_ns > 0, and closed; removed again when anything fails (but see
// WriteFrom::resume). Only chunks the local files do not hold are fetched.
// `shown` names the file in errors.
Result<void> write_version_at(Reader& reader, const FileVersion& version, const platform::Dir& dir,
                              const std::string& name, std::string_view shown, const WriteFrom& from = {});

// The name of the partial file beside `name` that a resumable write of the
// version with that content hash uses: ".~kr-", 12 hex digits of the name's
// BLAKE3, "-", the hash's first 12 hex digits, ".part". Another version of
// the same file has another one; nothing in it is trusted for its name alone.
std::string partial_name(std::string_view name, std::string_view version_hash);
// Whether a file name has the form of some partial file, and of one beside
// `name`.
bool is_partial_name(std::string_view file);
bool is_partial_of(std::string_view file, std::string_view name);

// The whole content in memory, checked against the version's hash.
Result<Bytes> read_version(Reader& reader, const FileVersion& version);

// The target with its file name replaced by ".~kr-" + 12 random hex + ".tmp".
std::string temp_path(const std::string& target);
// Whether a file name has exactly that form (lower-case hex).
bool is_temp_name(std::string_view name);
// Removes the regular files with such a name inside the folder: what writes
// that were cut short (a killed process) left there. Anything else under
// such a name (a folder, a link) stays. The number removed.
uint64_t remove_temp_files(const platform::Dir& dir);

// The path's components when it stays below its folder under Windows path
// rules: "/" and "\" separate, empty parts and later "." parts are ignored.
// Refused (Corrupt "refusing to write to unsafe path \"...\""): empty, a
// first ".", any "..", a root, a drive letter or \\server form; a ".git"
// part in any letter case is refused as "refusing to write git's own
// database at \"...\"".
Result<std::vector<std::string>> safe_components(std::string_view path);
// The same check; on acceptance the text unchanged.
Result<std::string> safe_path(std::string_view path);

// Restores versions under dest in fetch order with one planned reader. Each
// folder it writes into is first rid of the temporary files that an earlier
// run, killed, left there; nothing else may be writing into dest meanwhile. A
// version that cannot be restored (damaged or missing data, an unsafe path,
// a name the destination refuses) is counted and listed, and the run goes on;
// the run ends with an error only when the storage fails or the destination
// can take no more (full, read-only).
Result<RestoreSummary> restore_all(const Vault& vault, const IndexedScan& scan,
                                   const std::vector<const FileVersion*>& versions, const std::string& dest,
                                   bool overwrite, const Progress& progress, const std::atomic<bool>& stop);

}  // namespace kr::store::restore
