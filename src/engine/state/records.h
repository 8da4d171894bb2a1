// The rows the state database hands out, and the column encodings of the
// vault records it keeps.
//
// Vault records are stored as the store's own JSON texts: a FileVersion read
// from the vault and the same version read back from inbox.version are equal
// field by field, and a version vector's text is canonical, so vv columns are
// compared and keyed as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/crypto/chunk_id.h"
#include "store/model/records.h"
#include "store/model/version_vector.h"

namespace kr::state {

using store::ChunkId;
using store::FileVersion;
using store::GitTag;
using store::VersionVector;
using store::VvOrder;

// BLAKE3 of a file's content, as files.hash holds it.
using Hash = std::array<uint8_t, 32>;

// One files row.
struct FileRow {
  int64_t size = 0;
  int64_t modified_ns = 0;
  Hash hash{};  // all zero in rows inserted as a deletion or a placeholder
  bool deleted = false;
  bool uploaded = false;
  VersionVector vv;
  std::string author;
  int64_t at_ms = 0;
  std::optional<GitTag> git;
  // The file as last seen with this content (0: not known): an edit that
  // keeps size and time still gives it another change time, a save by
  // rename another inode.
  uint64_t inode = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileRow&) const = default;
};

// A live files row.
struct LiveFile {
  std::string path;  // as stored
  int64_t size = 0;
  int64_t modified_ns = 0;

  bool operator==(const LiveFile&) const = default;
};

// One versions row; replaced_ms absent: the version is current.
struct VersionRow {
  std::string path;
  VersionVector vv;
  std::string hash;  // 64 hex digits, empty for a deletion
  std::vector<ChunkId> chunks;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t at_ms = 0;
  std::string author;
  bool deleted = false;
  std::optional<GitTag> git;
  std::optional<int64_t> replaced_ms;
  std::optional<std::string> replaced_by;

  // The version the row describes (replacement facts dropped).
  FileVersion to_file_version() const;

  bool operator==(const VersionRow&) const = default;
};

// What a file's list of versions shows of one versions row.
struct VersionListing {
  VersionVector vv;
  int64_t size = 0;
  int64_t at_ms = 0;
  std::string author;
  bool deleted = false;
  std::optional<int64_t> replaced_ms;
  std::optional<std::string> replaced_by;
};

// A path of the history list: its newest version and how many it has.
struct HistoryFile {
  VersionRow latest;
  int64_t versions = 0;
};

// What a files row is stamped with when a version is recorded.
struct VersionStamp {
  VersionVector vv;
  std::string author;
  int64_t at_ms = 0;
  std::optional<GitTag> git;
};

struct InboxItem {
  int64_t id = 0;
  FileVersion version;
  uint32_t attempts = 0;
};

struct LogEntry {
  int64_t at_ms = 0;
  std::string kind;
  std::string path;
  std::string detail;

  bool operator==(const LogEntry&) const = default;
};

// A repository head on this device.
struct RepoHere {
  std::string repo;
  std::optional<std::string> branch;
  std::string head;

  bool operator==(const RepoHere&) const = default;
};

// A repository head as another device reported it.
struct RepoThere {
  std::string device;
  std::string repo;
  std::optional<std::string> branch;
  std::string head;
  int64_t at_ms = 0;

  bool operator==(const RepoThere&) const = default;
};

// --- column encodings ---

std::string encode_file_version(const FileVersion& v);
json::Read<FileVersion> decode_file_version(std::string_view text);
std::string encode_git_tag(const GitTag& tag);
// Absent: NULL in the column.
std::optional<std::string> git_json(const std::optional<GitTag>& tag);
json::Read<GitTag> decode_git_tag(std::string_view text);
std::string vv_json(const VersionVector& vv);
json::Read<VersionVector> decode_vv(std::string_view text);
// Never fails: text that does not decode gives the empty vector.
VersionVector parse_vv(std::string_view text);
// A git column: NULL and text that does not decode give no tag.
std::optional<GitTag> parse_git(const std::optional<std::string>& text);

// files.hash: the first 32 bytes of the blob, zero-padded.
Hash hash_from_blob(std::span<const uint8_t> blob);
// versions.chunks: ids back to back; a trailing partial id is ignored.
std::vector<uint8_t> chunks_to_blob(const std::vector<ChunkId>& chunks);
std::vector<ChunkId> chunks_from_blob(std::span<const uint8_t> blob);

}  // namespace kr::state
