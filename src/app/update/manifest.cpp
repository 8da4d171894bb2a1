/*
 * Turns the feed's JSON text into a Manifest through a Codec that reads the fields by position;
 * the first field that fails ends the read.
 */
#include "app/update/manifest.h"
#include "common/error.h"

namespace kr::update {

json::Read<Manifest> parse_manifest(std::string_view text) { return json::from_json<Manifest>(text); }

}  // namespace kr::update

namespace kr::json {

Read<update::Manifest> Codec<update::Manifest>::read(const Value& v) {
  // The positions here are the numbers given to req and or_default below, and required runs
  // parallel: 3 is "size", which is required.
  static constexpr std::string_view names[] = {"version", "url", "sha256", "size", "published", "notes"};
  static constexpr bool required[] = {true, true, true, true, false, false};
  auto f = KR_TRY(Fields::bind(v, "Manifest", names, required));
  update::Manifest m;
  m.version = KR_TRY(f.req<std::string>(0));
  m.url = KR_TRY(f.req<std::string>(1));
  m.sha256 = KR_TRY(f.req<std::string>(2));
  m.size = KR_TRY(f.req<uint64_t>(3));
  m.published = KR_TRY(f.or_default<std::string>(4));
  m.notes = KR_TRY(f.or_default<std::string>(5));
  return m;
}

}  // namespace kr::json
