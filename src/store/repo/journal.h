// A device's journal: numbered sealed segments, each one upload commit's file
// versions and repository heads, and checkpoints that fold older segments.
//
//   journal/{device}/{seq:020}              JournalSegment
//   journal/{device}/{seq:020}.checkpoint   Checkpoint covering every segment <= seq
//
// Numbers are shared with the device's index segments ("index/{device}/{seq:020}"),
// so either series has gaps; readers never assume dense numbers. The newest
// checkpoint plus the segments after it are the whole journal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/model/records.h"

namespace kr::store {

struct JournalSegment {
  std::string device;
  uint64_t seq = 0;
  std::vector<FileVersion> files;
  std::vector<RepoHead> repos;
  std::vector<Replaced> replaced;  // the writer leaves it empty; readers keep it
  json::Extra extra = {};          // a newer build's members or lists
  bool operator==(const JournalSegment&) const = default;
};

struct Checkpoint {
  std::string device;
  uint64_t seq = 0;  // the highest segment folded in
  std::vector<Recorded> entries;
  std::vector<RepoHead> repos;
  std::vector<Replaced> replaced;
  json::Extra extra = {};
  bool operator==(const Checkpoint&) const = default;
};

inline constexpr std::string_view kCheckpointSuffix = ".checkpoint";

namespace model {

// The text json::to_json gives for `head` with its entries written by
// `entries` (one Writer::value(Recorded) each) in place of head.entries: a
// fold writes each record as it lets it go, never holding all of them twice.
std::string checkpoint_text(const Checkpoint& head, const std::function<void(json::Writer&)>& entries);

// "journal/{device}/", "journal/{device}/{seq:020}", with ".checkpoint".
std::string journal_prefix(std::string_view device);
std::string segment_key(std::string_view device, uint64_t seq);
std::string checkpoint_key(std::string_view device, uint64_t seq);
// "index/{device}/", "index/{device}/{seq:020}".
std::string index_prefix(std::string_view device);
std::string index_key(std::string_view device, uint64_t seq);

// The number in a key's last component (a ".checkpoint" ending dropped): an
// optional '+' and decimal digits only, at most 2^64-1; anything else none.
std::optional<uint64_t> parse_seq(std::string_view key);

bool is_checkpoint_key(std::string_view key);

// Whether a key listed under "journal/" or "index/" lies where this layout
// keeps objects: "{prefix}{device}/{name}", nothing deeper, nothing at the
// prefix itself; and whether its name is also a number. Listings take only
// those, so that objects of another vault kept below (one made inside this
// vault's keys) are never read as this vault's, nor reported as damaged.
bool in_device_folder(std::string_view key);
bool is_numbered_key(std::string_view key);

// The segment keys (no checkpoints) numbered above `after`, in their order.
std::vector<std::string> segments_after(const std::vector<std::string>& keys, uint64_t after);

// The checkpoint key with the greatest number (none counts lowest, a later
// key wins a tie), or none when no key is a checkpoint.
std::optional<std::string> newest_checkpoint(const std::vector<std::string>& keys);

// Whether this build read every member of the record and of each record in
// it. One that it did not may name chunks or carry rules this build does not
// know: nothing is collected or folded on it.
bool wholly_read(const JournalSegment& segment);
bool wholly_read(const Checkpoint& checkpoint);

// Fills what older writers left out: an empty author becomes the segment's
// device, then an empty vector becomes {author: max(at_ms, 0)}.
JournalSegment complete_segment(JournalSegment segment);

}  // namespace model
}  // namespace kr::store

template <>
struct kr::json::Codec<kr::store::JournalSegment> {
  static Read<kr::store::JournalSegment> read(const Value& v);
  static Read<kr::store::JournalSegment> read_text(std::string_view text);
  static void write(Writer& w, const kr::store::JournalSegment& s);
};

template <>
struct kr::json::Codec<kr::store::Checkpoint> {
  static Read<kr::store::Checkpoint> read(const Value& v);
  static Read<kr::store::Checkpoint> read_text(std::string_view text);
  static void write(Writer& w, const kr::store::Checkpoint& c);
};
