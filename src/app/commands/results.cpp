/*
 * Writes the answer records as JSON by hand: each serialize spells out its keys, so a member added
 * to a struct reaches the reader only once it is written here, and the order of the calls is the
 * order of the keys. answer_json starts at write_value, which calls a record's serialize; lists
 * inside a record go back through write_list to write_value, element by element. One writer is
 * passed down the whole nest, so each begin_object or begin_array needs its end before the level
 * above writes its next key.
 */
#include "app/commands/results.h"

#include "scan/projects.h"
#include "scan/reasons.h"

namespace kr::commands {

namespace {

// Takes a range whose elements convert to string_view, so the scanner's tables are written without
// first being copied into a vector of strings. An empty range gives [].
template <class List>
void write_texts(json::Writer& w, const List& list) {
  w.begin_array();
  for (std::string_view s : list) w.string(s);
  w.end_array();
}

// Writes only the key and leaves the array to write_value, which picks the writer for the element
// type. An empty list still gives the key, with [].
template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  write_value(w, list);
}

}  // namespace

void SetupFolder::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("name", name);
  w.field("vault", vault);
  w.field("there", there);
  w.field("here", here);
  w.field("syncing", syncing);
  w.end_object();
}

void OpenedSetup::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("from", from);
  write_list(w, "folders", folders);
  w.end_object();
}

// The 64-bit numbers go out as plain digits over their full range. A reader that keeps numbers as
// doubles holds them exactly only up to 2^53, far above a time such as 1700000000000.
void HistoryItem::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("deleted", deleted);
  w.field("atMs", at_ms);
  w.field("by", by);
  w.field("versions", versions);
  w.end_object();
}

void HistoryList::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("keepDays", keep_days);
  write_list(w, "files", files);
  w.end_object();
}

// A version that nothing replaced still carries replacedMs and replacedBy, both null, so a reader
// tests for null and not for a missing key.
void VersionEntry::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("size", size);
  w.field("atMs", at_ms);
  w.field("by", by);
  w.field("deleted", deleted);
  w.field("replacedMs", replaced_ms);
  w.field("replacedBy", replaced_by);
  w.end_object();
}

void RetentionInfo::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("keepDays", keep_days);
  w.end_object();
}

void VaultCheck::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("vault", vault);
  w.field("exists", exists);
  w.end_object();
}

void VaultBeside::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("location", location);
  w.field("name", name);
  w.field("vault", vault);
  w.field("usedBy", used_by);
  w.end_object();
}

void ConflictCopy::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("copy", copy);
  w.field("original", original);
  w.field("from", from);
  w.field("when", when);
  w.field("originalExists", original_exists);
  w.end_object();
}

// Leaving out the braces lets UpdateStatusResult put "auto" beside these keys in one flat object
// instead of nesting them under a key of their own.
void UpdateStatus::write_keys(json::Writer& w) const {
  w.field("canUpdate", can_update);
  w.field("whyNot", why_not);
  w.field("current", current);
  w.field("checkedMs", checked_ms);
  w.field("checking", checking);
  w.field("available", available);
  w.field("notes", notes);
  w.field("ready", ready);
  w.field("error", error);
}

void UpdateStatusResult::serialize(json::Writer& w) const {
  w.begin_object();
  status.write_keys(w);
  w.field("auto", auto_update);
  w.end_object();
}

// Goes through UpdateStatusResult, so the text is the same as when a command answers with that
// record.
std::string update_status_json(const UpdateStatus& status, bool auto_update) {
  return answer_json(UpdateStatusResult{status, auto_update});
}

void AppInfo::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("version", version);
  w.field("dataDir", data_dir);
  w.field("logsDir", logs_dir);
  w.field("crashes", crashes);
  w.end_object();
}

// The record has no members: the tables are read at each call, so an entry added to one of them
// appears here with no change to this code.
void BuiltinRules::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (const scan::Project& p : scan::PROJECTS) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("markers");
    write_texts(w, p.markers);
    w.key("generated");
    write_texts(w, p.generated);
    w.end_object();
  }
  w.end_array();
  w.key("anywhere");
  write_texts(w, scan::GENERATED_ANYWHERE);
  w.key("signatures");
  w.begin_array();
  // Only the label goes out, as a bare text in the array, where a project is an object with three
  // keys.
  for (const scan::SignatureCheck& s : scan::SIGNATURES) w.string(s.label);
  w.end_array();
  // One list; the page is not told which group an entry comes from.
  w.key("clutter");
  w.begin_array();
  // The tables follow one another in this order and nothing is merged, so a text present in two of
  // them is written twice.
  for (std::string_view s : scan::CLUTTER_NAMES) w.string(s);
  for (std::string_view s : scan::CLUTTER_SUFFIXES) w.string(s);
  for (std::string_view s : scan::CLUTTER_PREFIXES) w.string(s);
  w.end_array();
  w.end_object();
}

void AutostartState::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("installed", installed);
  w.field("enabled", enabled);
  w.end_object();
}

void PathExplanation::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("syncs", syncs);
  w.field("reason", reason);
  w.field("at", at);
  w.field("exists", exists);
  w.end_object();
}

void SetupCode::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("text", text);
  w.field("code", code);
  w.end_object();
}

void FolderStatus::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("name", name);
  w.field("device", device);
  w.field("vault", vault);
  w.field("state", state);
  w.field("error", error);
  // notice follows error in the JSON although the struct declares it after the counters; the
  // golden test pins this place.
  w.field("notice", notice);
  w.field("pending", pending);
  w.field("uploadingFiles", uploading_files);
  w.field("uploadingBytes", uploading_bytes);
  w.field("incoming", incoming);
  w.field("trackedFiles", tracked_files);
  w.field("trackedBytes", tracked_bytes);
  w.field("busy", busy);
  w.field("conflicts", conflicts);
  w.field("vaultStoredBytes", vault_stored_bytes);
  w.field("vaultLiveBytes", vault_live_bytes);
  w.field("repos", repos);
  w.field("held", held);
  w.field("reposAttention", repos_attention);
  // An unset value drops the key here, while an unset device or vaultLiveBytes is written as null,
  // so a reader has to allow for both forms.
  if (cleanup_stopped) w.field("cleanupStopped", *cleanup_stopped);
  if (cleanup_held_since_ms) w.field("cleanupHeldSinceMs", *cleanup_held_since_ms);
  w.end_object();
}

void Overview::serialize(json::Writer& w) const {
  w.begin_object();
  write_list(w, "folders", folders);
  w.field("state", state);
  // An empty list drops the key, unlike folders above, which is written as [].
  if (!set_aside.empty()) w.field("setAside", set_aside);
  w.end_object();
}

void ActivityEntry::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("folder", folder);
  w.field("atMs", at_ms);
  w.field("kind", kind);
  w.field("path", path);
  w.field("detail", detail);
  w.field("folderPath", folder_path);
  w.end_object();
}

void SizeCount::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("files", files);
  w.field("bytes", bytes);
  w.end_object();
}

void ReasonRow::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("label", label);
  // The key comes first, then SizeCount::serialize adds the value with its own braces, as in
  // "synced":{"files":0,"bytes":0}.
  w.key("synced");
  synced.serialize(w);
  w.key("skipped");
  skipped.serialize(w);
  w.end_object();
}

void SkippedItem::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("label", label);
  w.field("bytes", bytes);
  w.field("files", files);
  w.end_object();
}

void NotSyncedReport::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("synced");
  synced.serialize(w);
  w.key("skipped");
  skipped.serialize(w);
  w.field("skippedFolders", skipped_folders);
  w.field("measured", measured);
  // reasons and folders share the ReasonRow type: the label names a reason in the first list and a
  // place in the second.
  write_list(w, "reasons", reasons);
  write_list(w, "folders", folders);
  write_list(w, "biggestSkipped", biggest_skipped);
  write_list(w, "suspects", suspects);
  // Not an optional, yet it can come out as null, since JSON has no form for NaN or infinity.
  w.field("seconds", seconds);
  w.end_object();
}

// The keys follow the page's order, not the struct's: device goes before branch, and state before
// note.
void write_repo_device(json::Writer& w, const engine::RepoDevice& d) {
  w.begin_object();
  w.field("device", d.device);
  w.field("branch", d.branch);
  w.field("head", d.head);
  w.field("state", d.state);
  w.field("note", d.note);
  w.end_object();
}

void write_repo_status(json::Writer& w, const engine::RepoStatus& r) {
  w.begin_object();
  w.field("repo", r.repo);
  w.field("branch", r.branch);
  w.field("head", r.head);
  w.field("busy", r.busy);
  w.key("devices");
  w.begin_array();
  // write_value has a branch for RepoStatus but none for RepoDevice, so the devices are looped
  // over here and not passed to write_list.
  for (const engine::RepoDevice& d : r.devices) write_repo_device(w, d);
  w.end_array();
  w.field("held", r.held);
  w.field("heldWhy", r.held_why);
  w.end_object();
}

}  // namespace kr::commands
