/*
 * Converts the vault's configuration, device and settings records to and from JSON. Reading binds
 * the object's members to a table of names and then takes each field by its position in that
 * table. The first failure returns at once through KR_TRY, so a partly filled record never reaches
 * the caller. Writing emits the fields in the order of the same table.
 */
#include "store/repo/records.h"
#include "common/error.h"

using kr::store::model::Config;
using kr::store::DeviceInfo;
using kr::store::VaultSettings;

kr::json::Read<Config> kr::json::Codec<Config>::read(const Value& v) {
  // The numbers given to req below are positions in this table, so a name inserted or moved here
  // changes which member each of them reads.
  static constexpr std::string_view names[] = {"format", "repo_id", "chunk_min", "chunk_avg", "chunk_max",
                                               "created_ms"};
  auto f = KR_TRY(Fields::bind(v, "Config", names));
  Config c;
  c.format = KR_TRY(f.req<uint32_t>(0));
  c.repo_id = KR_TRY(f.req<std::string>(1));
  c.chunk_min = KR_TRY(f.req<uint64_t>(2));
  c.chunk_avg = KR_TRY(f.req<uint64_t>(3));
  c.chunk_max = KR_TRY(f.req<uint64_t>(4));
  c.created_ms = KR_TRY(f.req<int64_t>(5));
  return c;
}

// Config has no place for unknown members, so reading and rewriting one keeps just these six
// fields.
void kr::json::Codec<Config>::write(Writer& w, const Config& c) {
  w.begin_object();
  w.field("format", c.format);
  w.field("repo_id", c.repo_id);
  w.field("chunk_min", c.chunk_min);
  w.field("chunk_avg", c.chunk_avg);
  w.field("chunk_max", c.chunk_max);
  w.field("created_ms", c.created_ms);
  w.end_object();
}

kr::json::Read<DeviceInfo> kr::json::Codec<DeviceInfo>::read(const Value& v) {
  static constexpr std::string_view names[] = {"name", "platform", "registered_ms", "seen_ms"};
  auto f = KR_TRY(Fields::bind(v, "DeviceInfo", names));
  DeviceInfo d;
  d.name = KR_TRY(f.req<std::string>(0));
  d.platform = KR_TRY(f.req<std::string>(1));
  d.registered_ms = KR_TRY(f.req<int64_t>(2));
  d.seen_ms = KR_TRY(f.req<int64_t>(3));
  // Carries along members that the table does not name; write puts them back after the known
  // fields.
  d.extra = f.extra();
  return d;
}

void kr::json::Codec<DeviceInfo>::write(Writer& w, const DeviceInfo& d) {
  w.begin_object();
  w.field("name", d.name);
  w.field("platform", d.platform);
  w.field("registered_ms", d.registered_ms);
  w.field("seen_ms", d.seen_ms);
  w.extra(d.extra);
  w.end_object();
}

kr::json::Read<VaultSettings> kr::json::Codec<VaultSettings>::read(const Value& v) {
  static constexpr std::string_view names[] = {"keep_days"};
  auto f = KR_TRY(Fields::bind(v, "VaultSettings", names));
  VaultSettings s;
  // The member is required: the default of 30 days in the struct serves records made in memory and
  // does not stand in for a missing value.
  s.keep_days = KR_TRY(f.req<uint32_t>(0));
  s.extra = f.extra();
  return s;
}

void kr::json::Codec<VaultSettings>::write(Writer& w, const VaultSettings& s) {
  w.begin_object();
  w.field("keep_days", s.keep_days);
  w.extra(s.extra);
  w.end_object();
}
