// The engine's activity events: what it reports to the activity log and to
// the folder runner's callback. The kinds are numbered in this order; every
// kind has a fixed word and a detail text made from its fields.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/settle/clock.h"

namespace kr::engine {

namespace events {

struct Scanned {
  std::string path;  // "(root)" for the whole folder
  uint64_t files = 0;
  uint64_t to_check = 0;
  Duration elapsed;
};
struct Captured {
  std::string path;
  uint64_t bytes = 0;
};
struct Deleted {
  std::string path;
};
struct Hot {
  std::string group;
};
struct Cooled {
  std::string group;
};
struct Deferred {
  std::string path;
  std::string reason;
};
struct Skipped {
  std::string path;
  std::string reason;
};
struct Uploaded {
  uint64_t commit = 0;
  uint64_t changes = 0;
  uint64_t bytes = 0;
};
struct UploadRetry {
  std::string message;
  uint32_t attempt = 0;
};
struct Received {
  std::string device_name;
  uint64_t count = 0;
};
struct Applied {
  std::string path;
  std::string device_name;
  bool deleted = false;
};
struct Conflict {
  std::string path;
  std::string copy;
};
struct Merged {
  std::string path;
  std::string device_name;
};
struct ShortLived {
  std::string path;
};
struct Compacted {
  uint64_t entries = 0;
  uint64_t objects_replaced = 0;
};
struct Held {
  std::string key;
  std::string reason;
};
struct Followed {
  std::string repo;
  std::string branch;
  std::string head;
  std::string device_name;
};
struct Cleanup {
  uint64_t packs_deleted = 0;
  uint64_t bytes_deleted = 0;
  uint64_t packs_condemned = 0;
  uint64_t packs_needed_again = 0;
  uint64_t bytes_repacked = 0;
  uint64_t bytes_stored = 0;
  uint64_t bytes_in_use = 0;
};
struct ErrorEvent {
  std::string path;
  std::string message;
};

}  // namespace events

// The row an event leaves in the activity log.
struct EventLogEntry {
  std::string_view kind;  // a fixed word
  std::string_view path;  // borrowed from the event
  std::string detail;
};

struct Event {
  // The index of each alternative is the kind's number.
  using Value = std::variant<events::Scanned, events::Captured, events::Deleted, events::Hot, events::Cooled,
                             events::Deferred, events::Skipped, events::Uploaded, events::UploadRetry,
                             events::Received, events::Applied, events::Conflict, events::Merged,
                             events::ShortLived, events::Compacted, events::Held, events::Followed,
                             events::Cleanup, events::ErrorEvent>;
  Value value;

  size_t kind() const { return value.index(); }
  std::string_view kind_word() const;
  EventLogEntry to_log_entry() const;
  EventLogEntry log_entry() const { return to_log_entry(); }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

inline constexpr size_t kEventKinds = std::variant_size_v<Event::Value>;

// Called once per event on the runner thread, after its log row is written.
using EventCallback = std::function<void(const Event&)>;

// One digit after the decimal point and a unit: "1.2s", "350.0ms", "3.0µs".
std::string format_elapsed(Duration d);

}  // namespace kr::engine
