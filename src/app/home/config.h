// The application home and its configuration file "app.json": the synced
// folders with their paused flags and the two switches, and how folder paths
// are compared everywhere.
//
//   Config c = config::load(config::config_path());
//   c.folders.push_back({"/home/me/Code", false});
//   if (auto saved = config::save(c, config::config_path()); !saved) ...
//
// The file is pretty-printed JSON, two spaces per level, keys "folders",
// then "start_at_login" and "auto_update" only when set:
//
//   {
//     "folders": [
//       {
//         "path": "/home/me/Code",
//         "paused": false
//       }
//     ],
//     "auto_update": false
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/json.h"

namespace kr::config {

struct FolderConfig {
  std::string path;  // as the user chose it, never normalised
  bool paused = false;
  json::Extra extra = {};  // a newer build's settings of the folder, written back unchanged

  bool operator==(const FolderConfig&) const = default;
};

struct Config {
  std::vector<FolderConfig> folders;  // in the order they were added
  std::optional<bool> start_at_login;  // unset counts as on
  std::optional<bool> auto_update;     // unset counts as on
  json::Extra extra = {};              // a newer build's settings, written back unchanged
  // Folder entries that did not read and could not be kept aside in a file
  // of their own: written back as they were, after the others.
  std::vector<json::Value> unread_folders = {};
  // Not saved: what the last load set aside and where, one sentence each,
  // for the window.
  std::vector<std::string> set_aside = {};

  bool operator==(const Config&) const = default;
};

// A part of "app.json" that did not read: one folder entry, or one setting.
struct SetAside {
  std::string what;  // "the folder entry 2 (/home/me/Code)", "the setting start_at_login"
  std::string why;   // the reader's message
};

// What reading the text of "app.json" gives: every part that reads, and
// the parts that do not (each folder entry, each setting on its own).
struct ConfigRead {
  Config config;
  std::vector<SetAside> set_aside;
};

// KESTRUNE_HOME when set (even empty: the current folder), else "Kestrune" in
// the local application data folder (which falls back on the user's private
// runtime folder), else the current folder. The home and its logs folder are
// made private (0700) when they are written to.
std::string home_dir();

// A name inside the home, joined as every path of the home is: with an
// empty home (KESTRUNE_HOME set empty) the name alone, in the current
// folder. Creates nothing.
std::string home_path(std::string_view name);

// The home joined with "app.json". Creates nothing.
std::string config_path();

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache,
// else the private runtime folder; empty when there is none.
std::string cache_base();
// Where the update service keeps its downloads: "Kestrune update" in the
// cache folder. Creates nothing.
std::string update_download_folder();
// The web view's own data (in the home) and cache (in the cache folder's
// "Kestrune"). Create nothing.
std::string webview_data_folder();
std::string webview_cache_folder();

// The program's own folders, which never sync from a folder that holds them:
// the home, the local data folder's "Kestrune" (state folders, protection
// key), the update's downloads and the web view's data and cache. Absolute.
std::vector<std::string> own_folders();

// Puts the own-data marker into each of them that exists and lacks it, so
// that a run with other variables still knows them; failures are logged.
void mark_own_folders();

// Never fails: a missing file gives the default configuration. A file that
// exists but cannot be read or is not JSON (nor an object) is renamed to a
// free name beside it ("app.json.bad", "app.json.bad.2", ...), so that the
// next save cannot destroy it, and that is logged; then the default is used.
// A file of which only some folder entries or settings do not read gives
// the rest: a copy of the whole file is kept under such a free name, each
// part left out is logged and named in `set_aside`, and the file is saved
// again without them (when no copy could be made, they stay in the file).
Config load(const std::string& path);

// Creates the home, writes "app.json.tmp" beside path, syncs it and renames
// it over path. The error is the failing step's system error; a folder path
// that is not valid UTF-8 cannot be written and is refused.
AppResult<void> save(const Config& config, const std::string& path);

// One change of the configuration, read from path as it is now, changed and
// written back, so that nothing written there since this program last read
// it is lost. `held` (the picture in memory) stands in when there is no file,
// and when the file is not a valid configuration (which is then kept aside
// as load does). A file that exists but cannot be read is the error, and is
// left as it is. The result is the configuration as written.
AppResult<Config> update(const std::string& path, const Config& held, const std::function<void(Config&)>& change);

// The exact text save() writes, and the reader of that text: an error only
// when the text is not JSON, not an object (or the array form) or repeats a
// setting; any part of another form is left out and listed.
std::string to_text(const Config& config);
json::Read<ConfigRead> read_text(std::string_view text);
// read_text's configuration alone.
json::Read<Config> parse(std::string_view text);

// The text every comparison of folder paths uses: made absolute against the
// current folder, "." and ".." resolved lexically, repeated and trailing "/"
// dropped ("/" itself stays), letter case kept (two names that differ only in
// case are two folders here), invalid UTF-8 as U+FFFD. An empty path, or a
// relative one when the current folder is unknown, is only stripped of
// trailing "/".
std::string normalize_path(std::string_view path);

// Both paths have the same normalised text.
bool same_path(std::string_view a, std::string_view b);

// The first configured folder, in list order, that is the path or contains
// it, by whole components: "/a/Work" contains "/a/Work/x" but not
// "/a/Workshop".
std::optional<FolderConfig> find_folder(const Config& config, std::string_view path);

}  // namespace kr::config

template <>
struct kr::json::Codec<kr::config::FolderConfig> {
  static Read<kr::config::FolderConfig> read(const Value& v);
  static void write(Writer& w, const kr::config::FolderConfig& f);
};

template <>
struct kr::json::Codec<kr::config::Config> {
  static Read<kr::config::Config> read(const Value& v);
  static void write(Writer& w, const kr::config::Config& c);
};
