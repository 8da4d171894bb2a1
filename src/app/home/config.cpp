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

namespace kr::json {

using config::Config;
using config::FolderConfig;

namespace {
constexpr std::string_view folder_names[] = {"path", "paused"};
constexpr bool folder_required[] = {true, false};
constexpr std::string_view config_names[] = {"folders", "start_at_login", "auto_update"};
constexpr bool config_required[] = {false, false, false};
}  // namespace

Read<FolderConfig> Codec<FolderConfig>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "FolderConfig", folder_names, folder_required));
  FolderConfig folder;
  folder.path = KR_TRY(f.req<std::string>(0));
  folder.paused = KR_TRY(f.or_default<bool>(1, false));
  return folder;
}

void Codec<FolderConfig>::write(Writer& w, const FolderConfig& f) {
  w.begin_object();
  w.field("path", f.path);
  w.field("paused", f.paused);
  w.end_object();
}

Read<Config> Codec<Config>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Config", config_names, config_required));
  Config c;
  if (const Value* folders = f.get(0)) c.folders = KR_TRY(config::visit_folders(*folders));
  c.start_at_login = KR_TRY(f.opt<bool>(1));
  c.auto_update = KR_TRY(f.opt<bool>(2));
  return c;
}

void Codec<Config>::write(Writer& w, const Config& c) {
  w.begin_object();
  w.field("folders", c.folders);
  if (c.start_at_login) w.field("start_at_login", *c.start_at_login);
  if (c.auto_update) w.field("auto_update", *c.auto_update);
  w.end_object();
}

}  // namespace kr::json

namespace kr::config {

namespace {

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
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".json.tmp";
  return path.substr(0, dot) + ".json.tmp";
}

// Moves an unusable configuration file out of the way of the next save.
void keep_aside(const std::string& path, const std::string& why) {
  std::error_code last;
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
    if (p.empty() && !std::getenv("KESTRUNE_HOME")) return;
    std::error_code ec;
    std::filesystem::path a = std::filesystem::absolute(p.empty() ? std::filesystem::path(".") : std::filesystem::path(p), ec);
    if (!ec) out.push_back(a.lexically_normal().string());
  };
  add(home_dir());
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

json::Read<Config> parse(std::string_view text) { return json::from_json<Config>(text); }

json::Read<std::vector<FolderConfig>> visit_folders(const json::Value& folders) {
  return json::Codec<std::vector<FolderConfig>>::read(folders);
}

Config load(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::error_code e = platform::read_file(path, bytes)) {
    if (e != std::errc::no_such_file_or_directory) keep_aside(path, os_error_text(e));
    return {};
  }
  auto c = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!c) {
    keep_aside(path, c.error());
    return {};
  }
  return std::move(*c);
}

AppResult<Config> update(const std::string& path, const Config& held, const std::function<void(Config&)>& change) {
  Config next = held;
  std::vector<uint8_t> bytes;
  if (std::error_code e = platform::read_file(path, bytes)) {
    if (e != std::errc::no_such_file_or_directory) return std::unexpected(AppError::os(e).context("reading " + path));
  } else if (auto c = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    next = std::move(*c);
  } else {
    keep_aside(path, c.error());
  }
  change(next);
  KR_CHECK(save(next, path));
  return next;
}

AppResult<void> save(const Config& config, const std::string& path) {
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
    std::error_code e;
    std::string cwd = std::filesystem::current_path(e).string();
    if (!e && !cwd.empty() && cwd.front() == '/') {
      text = cwd + "/" + text;
      absolute = true;
    }
  }
  if (absolute) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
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
  for (const FolderConfig& folder : config.folders) {
    std::string f = normalize_path(folder.path);
    if (f == n) return folder;
    if (f.empty()) continue;
    if (f.back() != '/') f += '/';
    if (n.size() > f.size() && n.starts_with(f)) return folder;
  }
  return std::nullopt;
}

}  // namespace kr::config
