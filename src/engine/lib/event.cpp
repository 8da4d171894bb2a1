/*
 * Turns an event into its row for the activity log. to_log_entry visits the variant, overload
 * resolution picks the entry function for the kind held, and kind_word supplies the fixed word by
 * the variant's index. Nothing is stored here: the detail is a new string, while the path is a
 * view into the event, which must therefore outlive the row.
 */
#include "engine/lib/event.h"

#include <array>
#include <cstdio>
#include <string>

namespace kr::engine {

namespace {

// Indexed by the variant's index, so the order must match Event::Value. A word too many does not
// compile, but one too few leaves the last kind with an empty word.
constexpr std::array<std::string_view, kEventKinds> kWords = {
    "scanned",  "captured", "deleted",     "hot",       "cooled", "deferred", "skipped",
    "uploaded", "upload-retry", "received", "applied",  "conflict", "merged", "short-lived",
    "compacted", "held",    "followed",    "cleanup",   "error",
};

struct Entry {
  std::string_view path;
  std::string detail;
};

using namespace events;

std::string num(uint64_t v) { return std::to_string(v); }

Entry entry(const Scanned& e) {
  return {e.path, num(e.files) + " files, " + num(e.to_check) + " to check, " + format_elapsed(e.elapsed)};
}
Entry entry(const Captured& e) { return {e.path, num(e.bytes) + " bytes"}; }
Entry entry(const Deleted& e) { return {e.path, {}}; }
Entry entry(const Hot& e) { return {e.group, "holding its files until it is quiet"}; }
Entry entry(const Cooled& e) { return {e.group, {}}; }
Entry entry(const Deferred& e) { return {e.path, e.reason}; }
Entry entry(const Skipped& e) { return {e.path, e.reason}; }
Entry entry(const Uploaded& e) {
  return {{}, "commit " + num(e.commit) + ": " + num(e.changes) + " changes, " + num(e.bytes) + " bytes"};
}
Entry entry(const UploadRetry& e) { return {{}, "attempt " + num(e.attempt) + ": " + e.message}; }
Entry entry(const Received& e) { return {{}, num(e.count) + " changes from " + e.device_name}; }
Entry entry(const Applied& e) {
  // The parentheses are needed: + binds tighter than ?:, so without them the device name would be
  // added only to "from ".
  return {e.path, (e.deleted ? "deleted on " : "from ") + e.device_name};
}
Entry entry(const Conflict& e) { return {e.path, "other version kept as " + e.copy}; }
Entry entry(const Merged& e) { return {e.path, "with " + e.device_name + "'s edit"}; }
Entry entry(const ShortLived& e) { return {e.path, "came and went before syncing"}; }
Entry entry(const Compacted& e) {
  return {{}, "journal folded into " + num(e.entries) + " entries, " + num(e.objects_replaced) + " objects replaced"};
}
Entry entry(const Held& e) { return {e.key, e.reason}; }
Entry entry(const Followed& e) {
  // Ten characters of the commit id are enough to recognise it; a shorter or empty head is taken
  // whole.
  return {e.repo, e.branch + " moved to " + e.head.substr(0, 10) + " to match " + e.device_name};
}
Entry entry(const Cleanup& e) {
  return {{},
          num(e.packs_deleted) + " packs deleted (" + num(e.bytes_deleted) + " bytes), " + num(e.packs_condemned) +
              " condemned, " + num(e.packs_needed_again) + " needed again, " + num(e.bytes_repacked) +
              " bytes repacked; " + num(e.bytes_stored) + " bytes stored, " + num(e.bytes_in_use) + " in use"};
}
Entry entry(const ErrorEvent& e) { return {e.path, e.message}; }

}  // namespace

std::string_view Event::kind_word() const { return kWords[value.index()]; }

EventLogEntry Event::to_log_entry() const {
  // A kind added to the variant without an entry overload fails to compile here.
  Entry e = std::visit([](const auto& v) { return entry(v); }, value);
  // e is a local, but its path views the event's own string, so returning it is fine; only the
  // detail has to be moved out.
  return {kind_word(), e.path, std::move(e.detail)};
}

std::string format_elapsed(Duration d) {
  // The unit is chosen from the whole fields before rounding, so 999,990,000 ns prints as
  // "1000.0ms", not "1.0s". Seconds are the largest unit: 90 s gives "90.0s".
  double ns = static_cast<double>(d.secs) * 1e9 + d.nanos;
  char buf[64];
  if (d.secs > 0)
    std::snprintf(buf, sizeof buf, "%.1fs", ns / 1e9);
  else if (d.nanos >= 1'000'000)
    std::snprintf(buf, sizeof buf, "%.1fms", ns / 1e6);
  else if (d.nanos >= 1'000)
    std::snprintf(buf, sizeof buf, "%.1f\xC2\xB5s", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.1fns", ns);
  return buf;
}

}  // namespace kr::engine
