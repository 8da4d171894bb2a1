/*
 * Compares, merges and advances per-device counters, and reads and writes them as a JSON object
 * from device to number. A device without an entry counts as 0 throughout. The operations return
 * new vectors and leave their arguments unchanged.
 */
#include "store/model/version_vector.h"
#include "common/error.h"

#include <algorithm>
#include <limits>

namespace kr::store {

VvOrder VersionVector::compare(const VersionVector& a, const VersionVector& b) {
  bool a_ahead = false;
  bool b_ahead = false;
  for (const auto& [device, x] : a.entries_) {
    uint64_t y = b.get(device);
    a_ahead |= x > y;
    b_ahead |= x < y;
  }
  // The first loop misses devices found only in b. With a = {d:1} and b = {d:1, e:1}, only this
  // pass sees that b is ahead.
  for (const auto& [device, y] : b.entries_) {
    uint64_t x = a.get(device);
    a_ahead |= x > y;
    b_ahead |= x < y;
  }
  // The VvOrder values must match these bits: 0 equal, 1 b ahead, 2 a ahead, 3 each ahead
  // somewhere.
  return static_cast<VvOrder>((a_ahead ? 2 : 0) | (b_ahead ? 1 : 0));
}

VersionVector VersionVector::merge(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [device, y] : b.entries_) {
    // Indexing inserts 0 for a device that a lacks, so max then takes b's counter.
    uint64_t& x = out.entries_[device];
    x = std::max(x, y);
  }
  return out;
}

VersionVector VersionVector::bump(const VersionVector& a, std::string_view device, int64_t floor) {
  VersionVector out = a;
  auto [it, inserted] = out.entries_.try_emplace(std::string(device), 0);
  // Stays at the maximum instead of wrapping to 0. With a counter of 3, floor 10 gives 10 and
  // floor 2 gives 4.
  uint64_t next = it->second == std::numeric_limits<uint64_t>::max() ? it->second : it->second + 1;
  // Casting a negative floor directly would produce a huge counter.
  uint64_t low = floor > 0 ? static_cast<uint64_t>(floor) : 0;
  it->second = std::max(next, low);
  return out;
}

uint64_t VersionVector::get(std::string_view device) const {
  auto it = entries_.find(std::string(device));
  return it == entries_.end() ? 0 : it->second;
}

std::string VersionVector::to_json() const { return json::to_json(*this); }

json::Read<VersionVector> VersionVector::parse(std::string_view text) { return json::from_json<VersionVector>(text); }

}  // namespace kr::store

namespace kr::json {

Read<store::VersionVector> Codec<store::VersionVector>::read(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a version vector"));
  store::VersionVector::Map entries;
  for (const auto& [device, item] : v.members) {
    uint64_t counter = KR_TRY(read_u64(item, "u64"));
    entries.insert_or_assign(device, counter);
  }
  return store::VersionVector(std::move(entries));
}

void Codec<store::VersionVector>::write(Writer& w, const store::VersionVector& vv) {
  w.begin_object();
  for (const auto& [device, counter] : vv.entries()) w.field(device, counter);
  w.end_object();
}

}  // namespace kr::json
