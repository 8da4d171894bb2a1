// The records that commands answer with, and their writers. A record is one
// compact JSON object: keys in the order declared here, every key always
// written, an absent value as null; texts escape only '"', '\' and the control
// characters, and a byte sequence that is not UTF-8 (a file name can hold one)
// is written as U+FFFD per byte, so the answer is always valid JSON.
//
//   std::string text = answer_json(HistoryList{30, {}});   // {"keepDays":30,"files":[]}
//
// answer_json also writes texts, booleans, lists (arrays) and optional values
// (null when absent); a command without a value answers "null".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/copy/copy.h"
#include "common/json.h"
#include "engine/maintain/summary.h"

namespace kr::commands {

// One folder of an opened setup.
struct SetupFolder {
  std::string name;
  std::string vault;  // display text of the folder's vault location
  std::string there;  // its path on the computer that made the setup
  std::string here;   // the path proposed for it here
  bool syncing = false;
  void serialize(json::Writer& w) const;
};

struct OpenedSetup {
  std::string from;  // the computer that made the setup
  std::vector<SetupFolder> folders;
  void serialize(json::Writer& w) const;
};

struct HistoryItem {
  std::string path;
  bool deleted = false;
  int64_t at_ms = 0;
  std::string by;
  uint64_t versions = 0;
  void serialize(json::Writer& w) const;
};

struct HistoryList {
  uint32_t keep_days = 0;
  std::vector<HistoryItem> files;
  void serialize(json::Writer& w) const;
};

struct VersionEntry {
  std::string id;
  uint64_t size = 0;
  int64_t at_ms = 0;
  std::string by;
  bool deleted = false;
  std::optional<int64_t> replaced_ms;  // none: the current version
  std::optional<std::string> replaced_by;
  void serialize(json::Writer& w) const;
};

struct RetentionInfo {
  uint32_t keep_days = 0;
  void serialize(json::Writer& w) const;
};

struct VaultCheck {
  std::string vault;
  bool exists = false;
  void serialize(json::Writer& w) const;
};

struct VaultBeside {
  std::string location;
  std::string name;
  std::string vault;
  std::optional<std::string> used_by;
  void serialize(json::Writer& w) const;
};

struct ConflictCopy {
  std::string copy;
  std::string original;
  std::string from;
  std::string when;
  bool original_exists = false;
  void serialize(json::Writer& w) const;
};

// The self-update state as the page sees it.
struct UpdateStatus {
  bool can_update = false;
  std::optional<std::string> why_not;
  std::string current;
  std::optional<int64_t> checked_ms;
  bool checking = false;
  std::optional<std::string> available;
  std::string notes;
  bool ready = false;
  std::optional<std::string> error;
  // The nine keys, into an object that the caller opened.
  void write_keys(json::Writer& w) const;
};

// The answer of update_status: the nine keys of UpdateStatus, then "auto".
struct UpdateStatusResult {
  UpdateStatus status;
  bool auto_update = true;  // an absent switch counts as on
  void serialize(json::Writer& w) const;
};
std::string update_status_json(const UpdateStatus& status, bool auto_update);

struct AppInfo {
  std::string version;
  std::string data_dir;
  std::string logs_dir;
  uint64_t crashes = 0;
  void serialize(json::Writer& w) const;
};

// The folder scanner's built-in tables, written straight from them.
struct BuiltinRules {
  void serialize(json::Writer& w) const;
};

struct AutostartState {
  bool installed = false;
  bool enabled = false;
  void serialize(json::Writer& w) const;
};

struct PathExplanation {
  bool syncs = false;
  std::optional<std::string> reason;
  std::optional<std::string> at;
  bool exists = false;
  void serialize(json::Writer& w) const;
};

struct SetupCode {
  std::string text;
  std::string code;
  void serialize(json::Writer& w) const;
};

struct FolderStatus {
  std::string path;
  std::string name;
  std::optional<std::string> device;
  std::optional<std::string> vault;
  std::string state;
  std::optional<std::string> error;
  uint64_t pending = 0;
  uint64_t uploading_files = 0;
  uint64_t uploading_bytes = 0;
  uint64_t incoming = 0;
  uint64_t tracked_files = 0;
  uint64_t tracked_bytes = 0;
  std::vector<std::string> busy;
  uint64_t conflicts = 0;
  std::optional<uint64_t> vault_stored_bytes;
  std::optional<uint64_t> vault_live_bytes;
  uint64_t repos = 0;
  uint64_t held = 0;
  uint64_t repos_attention = 0;
  // A condition the folder syncs under that a person should know of.
  std::optional<std::string> notice;
  // Why the vault's clean-up stopped; written only when it did.
  std::optional<std::string> cleanup_stopped = std::nullopt;
  // Since when another computer has held the clean-up this one is elected
  // for; written only once that has lasted long.
  std::optional<uint64_t> cleanup_held_since_ms = std::nullopt;
  void serialize(json::Writer& w) const;
};

struct Overview {
  std::vector<FolderStatus> folders;
  std::string state;  // "synced", "syncing", "starting", "paused" or "error"
  std::vector<std::string> set_aside = {};  // what of app.json did not read at start; written only when any
  void serialize(json::Writer& w) const;
};

struct ActivityEntry {
  std::string folder;
  int64_t at_ms = 0;
  std::string kind;
  std::string path;
  std::string detail;
  // The folder's own path: two synced folders can share a label.
  std::string folder_path;
  void serialize(json::Writer& w) const;
};

using ::kr::copy::CopyProgress;

struct SizeCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
  void serialize(json::Writer& w) const;
};

struct ReasonRow {
  std::string label;
  SizeCount synced;
  SizeCount skipped;
  void serialize(json::Writer& w) const;
};

struct SkippedItem {
  std::string path;
  std::string label;
  uint64_t bytes = 0;
  uint64_t files = 0;
  void serialize(json::Writer& w) const;
};

struct NotSyncedReport {
  SizeCount synced;
  SizeCount skipped;
  uint64_t skipped_folders = 0;
  bool measured = false;
  std::vector<ReasonRow> reasons;
  std::vector<ReasonRow> folders;
  std::vector<SkippedItem> biggest_skipped;
  std::vector<SkippedItem> suspects;
  double seconds = 0;  // null when not finite
  void serialize(json::Writer& w) const;
};

// The repository summary in the page's form (camelCase, the page's key order).
void write_repo_status(json::Writer& w, const engine::RepoStatus& r);
void write_repo_device(json::Writer& w, const engine::RepoDevice& d);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& x : v) write_value(w, x);
    w.end_array();
  } else if constexpr (IsOptional<T>::value) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (std::is_same_v<T, engine::RepoStatus>) {
    write_repo_status(w, v);
  } else {
    v.serialize(w);
  }
}

template <class T>
std::string answer_json(const T& v) {
  json::Writer w;
  write_value(w, v);
  return w.take();
}

}  // namespace kr::commands
