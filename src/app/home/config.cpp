/*
 * Reads, repairs, changes and writes the program's JSON configuration, and works out the folders
 * it calls its own. Text goes through json::parse to read_value(), which builds a Config from the
 * parts that read and lists the others. load() uses that list to copy the original file aside and
 * save a reduced one, while update() reads the file again, applies one change and saves. Writing
 * ends in save(), which uses the same Codec writers as to_text(). The path functions at the end
 * compare folders by normalised text and never ask the disk about links.
 */
#include "app/home/config.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/home/log.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/own_files.h"
#include "platform/private_file.h"

namespace kr::config {
// Declared ahead of its definition because Codec<Config>::read below hands its work to it.
json::Read<ConfigRead> read_value(const json::Value& v);
}  // namespace kr::config

namespace kr::json {

using config::Config;
using config::FolderConfig;

namespace {
// The position of a name is its field number: Codec<FolderConfig>::read asks for 0 and 1, and
// folder_required runs parallel to it.
constexpr std::string_view folder_names[] = {"path", "paused"};
constexpr bool folder_required[] = {true, false};
// read_value() uses these positions as field numbers, and the array form of the file follows the
// same order, so `[[], false]` sets start_at_login. Reordering the names changes what such a file
// means.
constexpr std::string_view config_names[] = {"folders", "start_at_login", "auto_update"};
constexpr bool config_required[] = {false, false, false};
}  // namespace

Read<FolderConfig> Codec<FolderConfig>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "FolderConfig", folder_names, folder_required));
  FolderConfig folder;
  folder.path = KR_TRY(f.req<std::string>(0));
  // Only a missing "paused" becomes false. A null or a value of another type is an error, which
  // makes read_value() set the whole entry aside.
  folder.paused = KR_TRY(f.or_default<bool>(1, false));
  folder.extra = f.extra();
  return folder;
}

void Codec<FolderConfig>::write(Writer& w, const FolderConfig& f) {
  w.begin_object();
  w.field("path", f.path);
  w.field("paused", f.paused);
  w.extra(f.extra);
  w.end_object();
}

Read<Config> Codec<Config>::read(const Value& v) {
  auto r = KR_TRY(config::read_value(v));
  // The list of parts that didn't read is dropped here, but unread folder entries and switches
  // still travel inside the Config.
  return std::move(r.config);
}

void Codec<Config>::write(Writer& w, const Config& c) {
  w.begin_object();
  w.key("folders");
  w.begin_array();
  for (const FolderConfig& f : c.folders) w.value(f);
  // Unread entries follow the good ones, so an entry that was first in the file can move behind
  // the others when it is written back.
  for (const Value& unread : c.unread_folders) w.tree(unread);
  w.end_array();
  if (c.start_at_login) w.field("start_at_login", *c.start_at_login);
  if (c.auto_update) w.field("auto_update", *c.auto_update);
  w.extra(c.extra);
  w.end_object();
}

}  // namespace kr::json

namespace kr::config {

namespace {

// "/a/app.json" gives "/a" and "/app.json" gives "/". A bare "app.json" gives empty text, which
// save() takes as no folder to make.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "app.json" -> "app.json.tmp": the extension replaced by "json.tmp".
std::string temp_path(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/a.b/app" becomes "/a.b/app.json.tmp",
  // not "/a.json.tmp".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".json.tmp";
  return path.substr(0, dot) + ".json.tmp";
}

// Moves an unusable configuration file out of the way of the next save.
void keep_aside(const std::string& path, const std::string& why) {
  std::error_code last;
  // Tries ".bad", then ".bad.2" up to ".bad.100". Only a name already taken leads to the next try;
  // another error ends the loop, and the file then stays where it is.
  for (int n = 1; n <= 100; ++n) {
    std::string bad = path + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
    last = platform::rename_no_replace(path, bad);
    if (!last) {
      diag::log("couldn't read " + path + ": " + why + "; kept it as " + bad + " and started without it");
      return;
    }
    if (last != std::errc::file_exists) break;
  }
  diag::log("couldn't read " + path + ": " + why + "; couldn't keep it aside either: " + os_error_text(last));
}

// Copies the file as it is to a free name beside it ("app.json.bad", ...),
// whole or not at all; the name, or empty when no copy could be made.
std::string keep_copy(const std::string& path, std::span<const uint8_t> bytes) {
  // The bytes go to a temporary name first, so a ".bad" name appears only once the copy is
  // complete.
  const std::string temp = path + ".bad.tmp";
  if (std::error_code e = platform::write_private_file(temp, bytes)) {
    diag::log("couldn't keep a copy of " + path + ": " + os_error_text(e));
    return {};
  }
  std::error_code last;
  for (int n = 1; n <= 100; ++n) {
    std::string bad = path + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
    last = platform::rename_no_replace(temp, bad);
    if (!last) return bad;
    if (last != std::errc::file_exists) break;
  }
  diag::log("couldn't keep a copy of " + path + ": " + os_error_text(last));
  // A separate error variable, so that a failed clean-up can't replace the rename's error.
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  return {};
}

}  // namespace

std::string home_dir() {
  if (const char* home = std::getenv("KESTRUNE_HOME")) return home;
  // With no data folder at all, the current folder is the only place left
  // that is not shared with other users.
  std::string base = platform::local_app_data();
  if (base.empty()) return {};
  return base + "/Kestrune";
}

std::string home_path(std::string_view name) {
  std::string home = home_dir();
  // Joining to an empty home would give "/app.json" in the root folder instead of a file in the
  // current one.
  if (home.empty()) return std::string(name);
  if (home.back() != '/') home += '/';
  return home + std::string(name);
}

std::string config_path() { return home_path("app.json"); }

std::string cache_base() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
  if (std::string home = platform::home_folder(); !home.empty()) return home + "/.cache";
  return platform::private_data_folder();
}

std::string update_download_folder() {
  std::string base = cache_base();
  // An empty base stays empty, so callers can tell that there is no cache folder; appending would
  // name a folder in the root.
  return base.empty() ? base : base + "/Kestrune update";
}

std::string webview_data_folder() { return home_path("webview"); }

std::string webview_cache_folder() {
  std::string base = cache_base();
  return base.empty() ? base : base + "/Kestrune/webview";
}

std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    // With KESTRUNE_HOME set empty, home_dir() returns empty text that means the current folder,
    // hence the "." below. Without the variable an empty path names no folder and is dropped.
    if (p.empty() && !std::getenv("KESTRUNE_HOME")) return;
    std::error_code ec;
    std::filesystem::path a = std::filesystem::absolute(p.empty() ? std::filesystem::path(".") : std::filesystem::path(p), ec);
    if (!ec) out.push_back(a.lexically_normal().string());
  };
  add(home_dir());
  // Added even when KESTRUNE_HOME moves the home elsewhere. Without that variable it is the same
  // folder as the home, so the list can hold it twice.
  if (std::string base = platform::local_app_data(); !base.empty()) add(base + "/Kestrune");
  add(update_download_folder());
  add(webview_data_folder());
  add(webview_cache_folder());
  return out;
}

void mark_own_folders() {
  for (const std::string& folder : own_folders())
    if (std::error_code e = platform::mark_own_folder(folder))
      diag::log("couldn't mark " + folder + " as Kestrune's own data: " + os_error_text(e));
}

std::string to_text(const Config& config) { return json::to_json(config, true); }

json::Read<ConfigRead> read_value(const json::Value& v) {
  // Failing here rejects the whole text, as a repeated "folders" key does. From here on a bad part
  // only lands in set_aside.
  auto f = KR_TRY(json::Fields::bind(v, "Config", json::config_names, json::config_required));
  ConfigRead out;
  Config& c = out.config;
  if (const json::Value* folders = f.get(0); folders && !folders->is_null()) {
    if (!folders->is_array()) {
      out.set_aside.push_back({"the folder list", json::invalid_type(*folders, "a sequence")});
    } else {
      for (size_t i = 0; i < folders->items.size(); ++i) {
        const json::Value& item = folders->items[i];
        auto folder = json::Codec<FolderConfig>::read(item);
        if (folder) {
          c.folders.push_back(std::move(*folder));
          continue;
        }
        // Counted from 1 for the reader of the message: the item at index 0 is "the folder entry
        // 1".
        std::string what = "the folder entry " + std::to_string(i + 1);
        if (const json::Value* p = item.is_object() ? item.find("path") : nullptr; p && p->is_string())
          what += " (" + utf8_lossy(p->text) + ")";
        out.set_aside.push_back({std::move(what), std::move(folder.error())});
        c.unread_folders.push_back(item);
      }
    }
  }
  // A switch of another form is left out alone; kept as it was, it goes
  // back into the file under its own name.
  auto setting = [&](size_t i, std::optional<bool>& into) {
    auto value = f.opt<bool>(i);
    // Tests whether the field read without error, not whether the switch is on or present: a
    // missing or null switch succeeds and leaves `into` unset.
    if (value) {
      into = *value;
      return;
    }
    // load() finds the member to drop by comparing this exact text, "the setting " plus the name,
    // so both places must change together.
    out.set_aside.push_back({"the setting " + std::string(json::config_names[i]), std::move(value.error())});
    c.extra.members.emplace_back(std::string(json::config_names[i]), *f.get(i));
  };
  setting(1, c.start_at_login);
  setting(2, c.auto_update);
  // Appended rather than assigned, because setting() may already have put unreadable switches into
  // c.extra.
  for (json::Value::Member& m : f.extra().members) c.extra.members.push_back(std::move(m));
  return out;
}

json::Read<ConfigRead> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_value(*v);
}

json::Read<Config> parse(std::string_view text) {
  auto r = KR_TRY(read_text(text));
  return std::move(r.config);
}

Config load(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::error_code e = platform::read_file(path, bytes)) {
    // A missing file is an ordinary first start and isn't logged. For one that can't be opened a
    // rename can still work, since it depends on the rights of the folder, not of the file.
    if (e != std::errc::no_such_file_or_directory) keep_aside(path, os_error_text(e));
    return {};
  }
  auto r = read_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) {
    keep_aside(path, r.error());
    return {};
  }
  // When everything read, load() writes nothing to disk.
  if (r->set_aside.empty()) return std::move(r->config);

  Config& c = r->config;
  // The copy must exist before the reduced file is saved below, since that save removes the unread
  // parts from the original.
  std::string copy = keep_copy(path, bytes);
  for (const SetAside& part : r->set_aside) {
    std::string where = copy.empty() ? "; couldn't keep a copy of the file aside, so it stays in it"
                                     : "; kept it in " + copy + " and started with the rest";
    diag::log("couldn't read " + part.what + " of " + path + ": " + part.why + where);
    c.set_aside.push_back(part.what + " of " + path + " didn't read (" + part.why + ")" +
                          (copy.empty() ? ": it stays in the file" : ": kept in " + copy));
  }
  if (copy.empty()) return std::move(c);
  // The parts left out are in the copy now: the file drops them, so that
  // the next start does not set them aside again.
  Config kept = c;
  // `kept` was copied after the messages were added to c.set_aside, so they survive when it
  // replaces c.
  kept.unread_folders.clear();
  // Only the rejected switches leave `extra`; members that a newer build added stay in the file.
  for (const SetAside& part : r->set_aside)
    if (part.what.starts_with("the setting "))
      std::erase_if(kept.extra.members,
                    [&](const json::Value::Member& m) { return "the setting " + m.first == part.what; });
  // If this save fails, c keeps the unread parts and so still matches the file on disk.
  if (auto saved = save(kept, path); !saved)
    diag::log("couldn't save " + path + " without the parts kept aside: " + saved.error().text());
  else
    c = std::move(kept);
  return std::move(c);
}

AppResult<Config> update(const std::string& path, const Config& held, const std::function<void(Config&)>& change) {
  // Stays in use when the file is missing or isn't a valid configuration; otherwise the fresh
  // reading replaces it.
  Config next = held;
  std::vector<uint8_t> bytes;
  if (std::error_code e = platform::read_file(path, bytes)) {
    if (e != std::errc::no_such_file_or_directory) return std::unexpected(AppError::os(e).context("reading " + path));
  } else if (auto c = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    next = std::move(*c);
    // What the start set aside is still to be shown.
    next.set_aside = held.set_aside;
  } else {
    // Renamed away before save() runs, which would otherwise replace the damaged file for good.
    keep_aside(path, c.error());
  }
  // `change` sees the list as the file has it now, which can differ in order and length from
  // `held`.
  change(next);
  KR_CHECK(save(next, path));
  return next;
}

AppResult<void> save(const Config& config, const std::string& path) {
  // Checked before the disk is touched: one bad path refuses the whole save and leaves the old
  // file as it was.
  for (const FolderConfig& f : config.folders)
    if (!is_valid_utf8(f.path))
      return std::unexpected(AppError("the folder " + utf8_lossy(f.path) + " has a name that isn't valid text"));
  if (std::string parent = parent_of(path); !parent.empty()) {
    if (std::error_code e = platform::make_private_dir(parent)) return std::unexpected(AppError::os(e));
    // The home is marked as the program's own as soon as it is made.
    if (path == config_path()) (void)platform::mark_own_folder(parent);
  }
  std::string text = to_text(config);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (std::error_code e = platform::replace_through(temp_path(path), path, bytes))
    return std::unexpected(AppError::os(e));
  return {};
}

std::string normalize_path(std::string_view path) {
  std::string text(path);
  bool absolute = !text.empty() && text.front() == '/';
  if (!text.empty() && !absolute) {
    // If the current folder can't be found, the text stays relative and only loses its trailing
    // slashes at the end.
    std::error_code e;
    std::string cwd = std::filesystem::current_path(e).string();
    if (!e && !cwd.empty() && cwd.front() == '/') {
      text = cwd + "/" + text;
      absolute = true;
    }
  }
  if (absolute) {
    // These are views into `text`, which must not change until `out` is built.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Empty parts come from repeated or trailing slashes, so "//a///b//" leaves just "a" and
      // "b".
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // At the root there is nothing to drop, so "/.." ends as "/". Otherwise the part before
        // goes: "/a/b/../c" becomes "/a/c", even where b is a link.
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) {
      out += '/';
      out += part;
    }
    if (out.empty()) out = "/";
    return utf8_lossy(out);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return utf8_lossy(text);
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

std::optional<FolderConfig> find_folder(const Config& config, std::string_view path) {
  std::string n = normalize_path(path);
  // The first match wins, not the closest: with "/a/Work/" listed before "/a/Work/inner", the path
  // "/a/Work/inner/f" gives "/a/Work/".
  for (const FolderConfig& folder : config.folders) {
    std::string f = normalize_path(folder.path);
    if (f == n) return folder;
    // With a slash added, an empty path would become "/" and contain every absolute path.
    if (f.empty()) continue;
    // The closing slash makes the prefix test stop at whole names. The root already ends in one,
    // and "//" would match nothing.
    if (f.back() != '/') f += '/';
    if (n.size() > f.size() && n.starts_with(f)) return folder;
  }
  return std::nullopt;
}

}  // namespace kr::config
