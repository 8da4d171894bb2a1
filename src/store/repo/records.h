// The records that describe a vault itself: "config.json", the device
// records "devices/{id}.json" and the shared "settings".
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace kr::store {

namespace model {

// "config.json": written once by the creating device, pretty-printed.
struct Config {
  uint32_t format = 0;
  std::string repo_id;
  // Informative only: the chunker's sizes are constants of the program.
  uint64_t chunk_min = 0;
  uint64_t chunk_avg = 0;
  uint64_t chunk_max = 0;
  int64_t created_ms = 0;
  bool operator==(const Config&) const = default;
};

}  // namespace model

struct DeviceInfo {
  std::string name;
  std::string platform;  // what the device runs; any text is accepted
  int64_t registered_ms = 0;
  int64_t seen_ms = 0;
  json::Extra extra = {};  // members of a newer build, written back unchanged
  bool operator==(const DeviceInfo&) const = default;
};

struct VaultSettings {
  uint32_t keep_days = 30;  // how long replaced versions stay in the vault
  json::Extra extra = {};  // members of a newer build, written back unchanged
  bool operator==(const VaultSettings&) const = default;
};

}  // namespace kr::store

template <>
struct kr::json::Codec<kr::store::model::Config> {
  static Read<kr::store::model::Config> read(const Value& v);
  static void write(Writer& w, const kr::store::model::Config& c);
};

template <>
struct kr::json::Codec<kr::store::DeviceInfo> {
  static Read<kr::store::DeviceInfo> read(const Value& v);
  static void write(Writer& w, const kr::store::DeviceInfo& d);
};

template <>
struct kr::json::Codec<kr::store::VaultSettings> {
  static Read<kr::store::VaultSettings> read(const Value& v);
  static void write(Writer& w, const kr::store::VaultSettings& s);
};
