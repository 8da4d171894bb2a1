/*
 * Converts between the state database's columns and the records in memory. JSON texts carry
 * versions, git tags and vectors, while hashes and chunk ids are packed as raw bytes. The decode
 * functions report bad text; parse_vv and parse_git build on them and turn it into an empty value.
 */
#include "engine/state/records.h"

#include <algorithm>
#include <cstring>

namespace kr::state {

FileVersion VersionRow::to_file_version() const {
  FileVersion v;
  v.path = path;
  // A negative size would wrap to a huge number, so rows must hold sizes of 0 or more.
  v.size = static_cast<uint64_t>(size);
  v.modified_ns = modified_ns;
  v.hash = hash;
  v.chunks = chunks;
  v.deleted = deleted;
  v.at_ms = at_ms;
  v.vv = vv;
  v.author = author;
  v.git = git;
  return v;
}

std::string encode_file_version(const FileVersion& v) { return json::to_json(v); }

json::Read<FileVersion> decode_file_version(std::string_view text) { return json::from_json<FileVersion>(text); }

std::string encode_git_tag(const GitTag& tag) { return json::to_json(tag); }

std::optional<std::string> git_json(const std::optional<GitTag>& tag) {
  if (!tag) return std::nullopt;
  return encode_git_tag(*tag);
}

json::Read<GitTag> decode_git_tag(std::string_view text) { return json::from_json<GitTag>(text); }

std::string vv_json(const VersionVector& vv) { return vv.to_json(); }

json::Read<VersionVector> decode_vv(std::string_view text) { return VersionVector::parse(text); }

VersionVector parse_vv(std::string_view text) {
  auto vv = decode_vv(text);
  return vv ? std::move(*vv) : VersionVector{};
}

std::optional<GitTag> parse_git(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto tag = decode_git_tag(*text);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

Hash hash_from_blob(std::span<const uint8_t> blob) {
  Hash h{};
  // The check avoids passing memcpy a null pointer, which an empty span may hold and which is not
  // allowed even for zero bytes.
  if (!blob.empty()) std::memcpy(h.data(), blob.data(), std::min(blob.size(), h.size()));
  return h;
}

std::vector<uint8_t> chunks_to_blob(const std::vector<ChunkId>& chunks) {
  std::vector<uint8_t> out;
  out.reserve(chunks.size() * 32);
  for (const ChunkId& id : chunks) out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  return out;
}

std::vector<ChunkId> chunks_from_blob(std::span<const uint8_t> blob) {
  // Whole division drops the rest: 70 bytes give 2 ids and the last 6 bytes are not read.
  std::vector<ChunkId> out(blob.size() / 32);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].bytes.data(), blob.data() + i * 32, 32);
  return out;
}

}  // namespace kr::state
