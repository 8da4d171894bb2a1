// VersionVector: which edits a file version has seen, one counter per device.
//
//   VvOrder o = VersionVector::compare(a, b);   // Equal, Older, Newer, Concurrent
//   VersionVector m = VersionVector::merge(a, b);
//   VersionVector n = VersionVector::bump(a, device_id, now_ms);
//   std::string text = n.to_json();             // {"dev-a":3,"dev-b":1}
//   auto back = VersionVector::parse(text);
//
// The JSON text is canonical (compact, device ids ascending by bytes) and is
// compared byte for byte by the state database, so to_json() and the json
// Codec share one encoder. A device without an entry counts as 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kr::store {

// Bit 0: b is ahead for some device; bit 1: a is ahead for some device.
enum class VvOrder : uint8_t { Equal = 0, Older = 1, Newer = 2, Concurrent = 3 };

class VersionVector {
 public:
  // std::string orders by unsigned bytes, a proper prefix first.
  using Map = std::map<std::string, uint64_t>;

  VersionVector() = default;
  explicit VersionVector(Map entries) : entries_(std::move(entries)) {}

  static VvOrder compare(const VersionVector& a, const VersionVector& b);
  // The component-wise maximum; devices of b with counter 0 end up present.
  static VersionVector merge(const VersionVector& a, const VersionVector& b);
  // The device's counter becomes max(counter + 1, floor) (1 when absent, a
  // negative floor counts as 0). A counter at the largest value stays there.
  static VersionVector bump(const VersionVector& a, std::string_view device, int64_t floor);

  // 0 when the device has no entry.
  uint64_t get(std::string_view device) const;
  void set(std::string device, uint64_t counter) { entries_.insert_or_assign(std::move(device), counter); }
  const Map& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  std::string to_json() const;
  // A JSON object of device ids to integers 0..2^64-1; a repeated id keeps
  // its last value; trailing text other than white space is refused.
  static json::Read<VersionVector> parse(std::string_view text);

  bool operator==(const VersionVector&) const = default;

 private:
  Map entries_;
};

}  // namespace kr::store

template <>
struct kr::json::Codec<kr::store::VersionVector> {
  static Read<kr::store::VersionVector> read(const Value& v);
  static void write(Writer& w, const kr::store::VersionVector& vv);
};
