// The update feed's document: one JSON object naming the offered version, the
// installer's address, exact size and SHA-256, and its release notes.
//
//   {"version": "v1.2.3", "url": "https://.../Kestrune_1.2.3_x64-setup.exe",
//    "sha256": "9f86d0...", "size": 123456, "published": "2026-01-02", "notes": "..."}
//
// Keys are case-sensitive, unknown keys are ignored, a key given twice is
// refused; "published" and "notes" may be absent (empty).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kr::update {

// The largest feed document read.
inline constexpr size_t kManifestMax = 65'536;

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  std::string published;
  std::string notes;
};

json::Read<Manifest> parse_manifest(std::string_view text);

}  // namespace kr::update

template <>
struct kr::json::Codec<kr::update::Manifest> {
  static Read<kr::update::Manifest> read(const Value& v);
};
