// The records in which the vault remembers files, and their JSON forms.
//
//   FileVersion  one version of one file (a deletion has deleted = true)
//   GitTag       the git state a version was captured in
//   RepoHead     one device's report of a repository's head
//   Replaced     a version that stopped being current, with when and by whom
//   Recorded     a version kept in a checkpoint with its segment's sequence
//
//   std::string text = json::to_json(version);            // compact, declaration order
//   auto back = json::from_json<FileVersion>(text);      // strict reader
//
// The same texts live in sealed journal objects and in the state database's
// columns: writing what was read gives the same bytes again. Readers accept
// keys in any order, keep unknown keys (a newer build's, in `extra`, written
// back after the known ones), refuse a repeated key, accept the array form of
// a record, and name a value of the wrong type "struct X".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/crypto/chunk_id.h"
#include "store/model/version_vector.h"

namespace kr::store {

struct GitTag {
  std::string repo;                   // the repository's folder relative to the synced folder
  std::optional<std::string> branch;  // absent when HEAD named no branch
  std::string head;                   // commit id HEAD pointed to
  std::optional<std::string> blob;    // present only when the content equals the committed file
  json::Extra extra = {};             // a newer build's members, written back unchanged

  bool operator==(const GitTag&) const = default;
};

struct FileVersion {
  std::string path;  // relative to the synced folder, "/" separated
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::string hash;  // BLAKE3 of the content, 64 lower-case hex digits; empty for a deletion
  std::vector<ChunkId> chunks;
  bool deleted = false;
  int64_t at_ms = 0;
  VersionVector vv;
  std::string author;  // device id of the device that made the version
  std::optional<GitTag> git;
  json::Extra extra = {};  // a newer build's members, written back unchanged

  bool operator==(const FileVersion&) const = default;
};

struct RepoHead {
  std::string repo;
  std::optional<std::string> branch;
  std::string head;
  int64_t at_ms = 0;  // the reporting device's clock
  json::Extra extra = {};

  bool operator==(const RepoHead&) const = default;
};

struct Replaced {
  FileVersion version;
  int64_t replaced_ms = 0;
  std::string by;        // device whose version replaced it
  bool deleted = false;  // the replacing version is a deletion
  // When the journal's owner first folded the record, on its held clock (a
  // count of time that no wall-clock error moves); absent in records folded
  // by builds that did not keep it. Only the owner's compaction reads it.
  std::optional<int64_t> held_ms = std::nullopt;
  json::Extra extra = {};

  bool operator==(const Replaced&) const = default;
};

struct Recorded {
  uint64_t seq = 0;  // sequence number of the journal segment that carried the version
  FileVersion version;
  json::Extra extra = {};

  bool operator==(const Recorded&) const = default;
};

}  // namespace kr::store

template <>
struct kr::json::Codec<kr::store::GitTag> {
  static Read<kr::store::GitTag> read(const Value& v);
  static void write(Writer& w, const kr::store::GitTag& t);
};

template <>
struct kr::json::Codec<kr::store::FileVersion> {
  static Read<kr::store::FileVersion> read(const Value& v);
  static void write(Writer& w, const kr::store::FileVersion& f);
};

template <>
struct kr::json::Codec<kr::store::RepoHead> {
  static Read<kr::store::RepoHead> read(const Value& v);
  static void write(Writer& w, const kr::store::RepoHead& h);
};

template <>
struct kr::json::Codec<kr::store::Replaced> {
  static Read<kr::store::Replaced> read(const Value& v);
  static void write(Writer& w, const kr::store::Replaced& r);
};

template <>
struct kr::json::Codec<kr::store::Recorded> {
  static Read<kr::store::Recorded> read(const Value& v);
  static void write(Writer& w, const kr::store::Recorded& r);
};
