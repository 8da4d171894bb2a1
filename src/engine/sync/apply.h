// Writing incoming versions into the folder. Every write lands in a
// temporary sibling (".~kr-{12 hex}.tmp") that replaces the target by one
// rename, so the target is never half written. The folders on the way are
// opened one name at a time and never through a symbolic link, so a path
// from another computer cannot lead outside the folder. Right before the
// rename (or the delete) the target is looked at again: when it is no longer
// what the caller decided on, nothing is replaced and the caller retries.
// The replace itself swaps the new file with the target in one step (the
// delete first moves the target aside), and what came out is looked at once
// more: another program's edit or save that landed in between, or a file
// another program holds open for writing, goes back to its name.
//
//   auto at = disk_entry(abs);                               // what is there now
//   WriteOutcome w = write_version(root, rel, version, Expect::of(*at), copies, files, reader);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/blake3.h"
#include "engine/state/records.h"
#include "engine/sync/paths.h"
#include "platform/lease.h"
#include "store/model/records.h"
#include "store/restore/reader.h"

namespace kr::engine::sync {

// What a path holds, links not followed (a link counts as Other).
struct DiskEntry {
  enum class Kind { Missing, File, Folder, Other };
  Kind kind = Kind::Missing;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;
  int64_t changed_ns = 0;
};
std::expected<DiskEntry, std::error_code> disk_entry(const std::string& abs);

// True when a last-write time may come from a file system that keeps whole
// seconds or coarser (FAT, exFAT, some network shares): an edit there can
// keep the time it found, so only the content tells.
bool coarse_time(int64_t modified_ns);

// True when a folder on the way to root/rel exists as something other than a
// real folder (a symbolic link, a file): nothing may be written there. With
// names, a folder found free of links is not looked at again in the pass (the
// write's own opening still refuses a link put there since).
bool leads_through_link(const std::string& root, std::string_view rel, FolderNames* names = nullptr);

// What the target must still be right before it is replaced.
struct Expect {
  bool any = false;  // no check
  bool absent = true;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;      // 0: not compared
  int64_t changed_ns = 0;  // 0: not compared
  // The content seen, where size and time could not tell it: the target is
  // read again before it is replaced.
  std::optional<blake3::Digest> hash;

  static Expect anything() {
    Expect x;
    x.any = true;
    return x;
  }
  static Expect missing() { return {}; }
  static Expect file(int64_t size, int64_t modified_ns) {
    Expect x;
    x.absent = false;
    x.size = size;
    x.modified_ns = modified_ns;
    return x;
  }
  static Expect of(const DiskEntry& e) {
    if (e.kind == DiskEntry::Kind::Missing) return missing();
    Expect x = file(e.size, e.modified_ns);
    x.inode = e.inode;
    x.changed_ns = e.changed_ns;
    return x;
  }
  bool holds(const DiskEntry& e) const;
  // The same for what a replace took out of the name: the swap itself moves
  // the change time, so that is not compared.
  bool still(const DiskEntry& e) const;
};

struct WriteOutcome {
  enum class Kind { Done, Retry, Failed };
  Kind kind = Kind::Done;
  std::string text;  // the retry reason or the error's text
  // A finished write: the size and time of the new content as it was
  // written, taken before it got the target's name, so an edit made at the
  // target right after is never mistaken for it.
  DiskEntry written;

  static WriteOutcome done() { return {}; }
  static WriteOutcome retry(std::string_view reason) { return {Kind::Retry, std::string(reason), {}}; }
  static WriteOutcome failed(std::string text) { return {Kind::Failed, std::move(text), {}}; }
};

// Versions larger than this are written through their partial file (kept
// beside the target when the write is cut short, and gone on with by the next
// try) and take the chunks that the file they replace holds from it.
inline constexpr uint64_t kResumableBytes = 4u << 20;

// The version's content at root/rel: copied from the first candidate local
// file that still has its listed size and time and the version's hash, else
// built from the vault; modification time from the version. A stop (looked
// at between chunks) ends the write as a Retry with kStopping.
WriteOutcome write_version(const std::string& root, std::string_view rel, const store::FileVersion& version,
                           const Expect& expect, const std::vector<state::LiveFile>& candidates,
                           platform::LeaseFs& files, store::restore::Reader& reader,
                           const std::atomic<bool>* stop = nullptr);

// A finished temporary file `tmp` made ahead in rel's folder, renamed over
// root/rel as finish does; none (and nothing done) when the folder no longer
// holds it, so the caller writes the content itself. With names, the folder
// opened for an earlier placement of the pass serves again.
std::optional<WriteOutcome> place_written(const std::string& root, std::string_view rel, const std::string& tmp,
                                          const Expect& expect, FolderNames* names = nullptr);

// Content already read, with its modification time (when > 0), at root/rel
// through a temporary sibling; missing folders on the way are made.
WriteOutcome write_content(const std::string& root, std::string_view rel, std::span<const uint8_t> bytes,
                           int64_t modified_ns, const Expect& expect);

// Bytes (a merge result) at root/rel through a temporary sibling.
WriteOutcome write_bytes(const std::string& root, std::string_view rel, std::span<const uint8_t> bytes,
                         const Expect& expect);

// Deletes root/rel when it is still as expected (missing counts as deleted),
// then the folders that became empty, up to but never the root.
WriteOutcome delete_file(const std::string& root, std::string_view rel, const Expect& expect);

// Whether a file name has the exact form of the temporary siblings these
// writes use (".~kr-" and 12 lower-case hex digits, ".tmp").
bool is_temp_sibling(std::string_view name);

// Whether a file name has the form of a version's partial file.
bool is_partial_sibling(std::string_view name);

// Removes root/rel when it is a regular file named as a temporary sibling or
// a partial file: what a write that was cut short (a killed engine) left
// behind. Anything else is left alone.
std::error_code remove_temp_sibling(const std::string& root, std::string_view rel);

// Moves root/from to root/to, never replacing anything at to.
WriteOutcome move_aside(const std::string& root, std::string_view from, std::string_view to);

}  // namespace kr::engine::sync
