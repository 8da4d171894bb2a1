#include "app/commands/status.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/commands/app_state.h"
#include "app/commands/identity.h"
#include "app/commands/roots.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"

namespace kr::commands {

namespace {

std::optional<std::string> status_text(const StatusMap& status, std::string_view key) {
  auto it = status.find(std::string(key));
  if (it == status.end()) return std::nullopt;
  return it->second;
}

// The last component of the path, as text; "" when it has none.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return utf8_lossy(name);
}

// Counts kept in the status table by the engine as the files table changes;
// a database whose engine has not written them yet was counted row by row.
std::pair<uint64_t, uint64_t> totals(const StatusMap& status, std::string_view files_key, std::string_view bytes_key,
                                     const std::optional<std::pair<int64_t, int64_t>>& counted) {
  auto files = status_size(status, files_key), bytes = status_size(status, bytes_key);
  if (files && bytes) return {*files, *bytes};
  if (!counted) return {0, 0};
  return {static_cast<uint64_t>(std::max<int64_t>(counted->first, 0)),
          static_cast<uint64_t>(std::max<int64_t>(counted->second, 0))};
}

int rank(std::string_view word) {
  if (word == "error") return 4;
  if (word == "syncing" || word == "starting") return 3;
  if (word == "paused") return 2;
  return 1;
}

json::Read<engine::RepoDevice> read_device(const json::Value& v) {
  static constexpr std::string_view names[] = {"device", "branch", "head", "state", "note"};
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct RepoDevice"));
  auto f = KR_TRY(json::Fields::bind(v, "RepoDevice", names));
  engine::RepoDevice d;
  d.device = KR_TRY(f.req<std::string>(0));
  d.branch = KR_TRY(f.opt<std::string>(1));
  d.head = KR_TRY(f.req<std::string>(2));
  d.state = KR_TRY(f.req<std::string>(3));
  d.note = KR_TRY(f.req<std::string>(4));
  return d;
}

json::Read<engine::RepoStatus> read_repo(const json::Value& v) {
  static constexpr std::string_view names[] = {"repo", "branch", "head", "busy", "devices", "held", "heldWhy"};
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct RepoStatus"));
  auto f = KR_TRY(json::Fields::bind(v, "RepoStatus", names));
  engine::RepoStatus r;
  r.repo = KR_TRY(f.req<std::string>(0));
  r.branch = KR_TRY(f.opt<std::string>(1));
  r.head = KR_TRY(f.opt<std::string>(2));
  r.busy = KR_TRY(f.opt<std::string>(3));
  if (const json::Value* devices = f.get(4)) {
    if (!devices->is_array()) return std::unexpected(json::invalid_type(*devices, "a sequence"));
    for (const json::Value& d : devices->items) r.devices.push_back(KR_TRY(read_device(d)));
  }
  r.held = KR_TRY(f.or_default<uint64_t>(5, 0));
  r.held_why = KR_TRY(f.or_default<std::vector<std::string>>(6));
  return r;
}

json::Read<std::vector<engine::RepoStatus>> read_repo_list(std::string_view text) {
  auto v = KR_TRY(json::parse(text));
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<engine::RepoStatus> out;
  for (const json::Value& item : v.items) out.push_back(KR_TRY(read_repo(item)));
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

uint64_t status_number(const StatusMap& status, std::string_view key) { return status_size(status, key).value_or(0); }

std::optional<uint64_t> status_size(const StatusMap& status, std::string_view key) {
  auto text = status_text(status, key);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string vault_label(std::string_view location) {
  if (!location.starts_with("s3://")) return std::string(location);
  std::string_view rest = location.substr(5);
  size_t q = rest.find('?');
  std::string_view base = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("endpoint=")) continue;
    std::string_view host = pair.substr(9);
    while (host.starts_with("https://")) host.remove_prefix(8);
    while (host.starts_with("http://")) host.remove_prefix(7);
    while (host.ends_with('/')) host.remove_suffix(1);
    // An endpoint typed as "https://key:secret@host" names its credentials; the label never shows them.
    size_t at = host.substr(0, host.find('/')).rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    return std::string(base) + " on " + std::string(host);
  }
  return std::string(base) + " on AWS S3";
}

std::string_view state_word(const StateInputs& in) {
  if (in.paused) return "paused";
  if (in.heartbeat_ms <= 0) return in.running && !in.has_error ? "starting" : "error";
  if (!in.running) return "error";
  // A heartbeat in the future (the clock moved back) counts as fresh.
  int64_t age = static_cast<int64_t>(static_cast<uint64_t>(in.now_ms) - static_cast<uint64_t>(in.heartbeat_ms));
  if (age >= kStaleHeartbeatMs) return in.has_error ? "error" : "starting";
  return in.work == 0 ? "synced" : "syncing";
}

std::string overall_word(const std::vector<FolderStatus>& folders) {
  std::string word = "synced";
  int kept = 0;
  for (const FolderStatus& f : folders) {
    int r = rank(f.state);
    if (r >= kept) {
      kept = r;
      word = f.state;
    }
  }
  return word;
}

FolderStatus folder_status(std::string_view path, bool paused, bool running, std::optional<std::string> last_error,
                           bool detailed) {
  std::string db_path = engine::state_db_path(path);
  if (db_path.empty() || !exists(db_path))
    return folder_status_of(path, paused, running, std::move(last_error), detailed, nullptr);
  auto db = state::open_read_only(db_path);
  if (!db) {
    FolderStatus s = folder_status_of(path, paused, running, std::nullopt, detailed, nullptr);
    s.state = "error";
    s.error = db.error().display();
    return s;
  }
  runner::FolderFacts facts = runner::read_facts(*db);
  return folder_status_of(path, paused, running, std::move(last_error), detailed, &facts);
}

FolderStatus folder_status_of(std::string_view path, bool paused, bool running, std::optional<std::string> last_error,
                              bool detailed, const runner::FolderFacts* facts) {
  FolderStatus s;
  s.path = utf8_lossy(path);
  s.name = last_component(path);
  if (s.name.empty()) s.name = s.path;
  if (!facts) {
    s.state = paused ? "paused" : "starting";
    return s;
  }
  const StatusMap& status = facts->status;
  s.device = facts->device_name;
  if (facts->location) s.vault = vault_label(*facts->location);
  s.pending = status_number(status, state::status::pending);
  s.incoming = status_number(status, state::status::inbox);
  if (auto u = status_text(status, state::status::unwatched); u && !u->empty()) s.notice = std::string(*u);
  if (auto hot = status_text(status, state::status::hot)) {
    for (std::string_view line : split_lines(*hot)) s.busy.emplace_back(line);
  }
  if (s.vault)
    std::tie(s.uploading_files, s.uploading_bytes) =
        totals(status, state::status::unuploaded_files, state::status::unuploaded_bytes, facts->unuploaded);
  if (detailed) {
    std::tie(s.tracked_files, s.tracked_bytes) =
        totals(status, state::status::tracked_files, state::status::tracked_bytes, facts->tracked);
    s.conflicts = facts->conflicts;
    s.vault_stored_bytes = status_size(status, state::status::vault_stored_bytes);
    s.vault_live_bytes = status_size(status, state::status::vault_live_bytes);
    if (auto stopped = status_text(status, state::status::cleanup_stopped); stopped && !stopped->empty())
      s.cleanup_stopped = std::string(*stopped);
    s.cleanup_held_since_ms = status_size(status, state::status::cleanup_held);
    auto repos = status_text(status, state::status::repos);
    for (const engine::RepoStatus& r : repos ? parse_repos(*repos) : std::vector<engine::RepoStatus>{}) {
      ++s.repos;
      s.held += r.held;
      if (std::any_of(r.devices.begin(), r.devices.end(), [](const auto& d) { return d.state == "held"; }))
        ++s.repos_attention;
    }
  }

  StateInputs in;
  in.paused = paused;
  in.running = running;
  in.has_error = last_error.has_value();
  // Read as a signed number: a value beyond that range is no heartbeat.
  uint64_t beat = status_number(status, state::status::heartbeat_ms);
  in.heartbeat_ms = beat > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(beat);
  in.now_ms = state::now_ms();
  in.work = s.pending + s.incoming + s.uploading_files + status_number(status, state::status::upload_queue);
  s.state = state_word(in);
  if (s.state == "error") s.error = last_error ? std::move(*last_error) : std::string(kEngineStopped);
  // Its engine runs, but nothing reaches any vault.
  if (!s.vault && !paused && s.state != "error") {
    s.state = "error";
    s.error = std::string(kNoVault);
  }
  return s;
}

// A folder whose drive does not answer is not known to be another's name.
std::vector<std::string> paths_of(const std::vector<config::FolderConfig>& folders) {
  std::vector<std::string> out;
  for (const config::FolderConfig& f : folders) out.push_back(f.path);
  return out;
}

// A folder whose drive does not answer is compared by its text.
std::optional<std::string> already_syncs_as(const std::vector<config::FolderConfig>& folders, std::string_view path) {
  std::optional<FolderAt> here;
  for (const config::FolderConfig& f : folders) {
    if (config::same_path(f.path, path)) return std::nullopt;
    if (!here) here = folder_within_bound(std::string(path));
    if (same_folder(folder_within_bound(f.path), *here)) return f.path;
  }
  return std::nullopt;
}

namespace {

// already_syncs_as for every entry, worked out once per folder list: each
// folder is looked up on its drive once, not once per other folder and poll.
class FirstNames {
 public:
  std::optional<std::string> of(const std::vector<config::FolderConfig>& folders, std::string_view path) {
    std::lock_guard lock(mu_);
    std::vector<std::string> paths = paths_of(folders);
    if (paths != paths_) {
      paths_ = std::move(paths);
      first_ = work_out(folders);
    }
    for (size_t i = 0; i < folders.size(); ++i)
      if (config::same_path(folders[i].path, path)) return first_[i];
    return already_syncs_as(folders, path);
  }

 private:
  static std::vector<std::optional<std::string>> work_out(const std::vector<config::FolderConfig>& folders) {
    std::vector<FolderAt> at;
    for (const config::FolderConfig& f : folders) at.push_back(folder_within_bound(f.path));
    std::vector<std::optional<std::string>> first(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (config::same_path(folders[j].path, folders[i].path)) break;
        if (same_folder(at[j], at[i])) {
          first[i] = folders[j].path;
          break;
        }
      }
    }
    return first;
  }

  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<std::optional<std::string>> first_;
};

FirstNames& first_names() {
  static FirstNames names;
  return names;
}

}  // namespace

FolderStatus configured_status(const std::vector<config::FolderConfig>& folders, const config::FolderConfig& folder,
                               runner::RunnerMap& runners, bool detailed) {
  std::shared_ptr<const runner::FolderFacts> known = runner::facts(runners, folder.path);
  if (!roots::answers(folder.path)) {
    FolderStatus s = folder_status_of(folder.path, folder.paused, false, std::nullopt, detailed, known.get());
    s.state = "error";
    s.error = std::string(roots::kNoAnswer);
    return s;
  }
  const bool running = runner::is_running(runners, folder.path);
  std::optional<std::string> last_error = runner::last_error(runners, folder.path);
  if (!known && (!running || last_error)) {
    // No runner read it (paused since the start, or its engine never opened):
    // its database is read once, with no engine of its own to wait for.
    std::string db_path = engine::state_db_path(folder.path);
    if (!db_path.empty() && exists(db_path))
      if (auto db = state::open_read_only(db_path)) {
        runner::remember_facts(runners, folder.path, runner::read_facts(*db));
        known = runner::facts(runners, folder.path);
      }
  }
  if (std::optional<std::string> first = first_names().of(folders, folder.path)) {
    FolderStatus s = folder_status_of(folder.path, folder.paused, false, std::nullopt, detailed, known.get());
    s.state = "error";
    s.error = "this folder already syncs as " + *first;
    return s;
  }
  FolderStatus s = folder_status_of(folder.path, folder.paused, running, std::move(last_error), detailed, known.get());
  // The engine runs, but what it does is not recorded: nothing it does counts.
  if (std::optional<std::string> trouble = runner::trouble(runners, folder.path); trouble && !folder.paused) {
    s.state = "error";
    s.error = std::move(*trouble);
  }
  return s;
}

Overview overall_state(const std::vector<config::FolderConfig>& folders, runner::RunnerMap& runners, bool detailed) {
  roots::look_up(paths_of(folders));
  Overview o;
  for (const config::FolderConfig& f : folders) o.folders.push_back(configured_status(folders, f, runners, detailed));
  o.state = overall_word(o.folders);
  return o;
}

std::vector<ActivityEntry> activity_entries(const std::vector<config::FolderConfig>& folders, uint64_t limit) {
  std::vector<ActivityEntry> out;
  if (limit == 0) return out;
  int64_t rows = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
  for (const config::FolderConfig& f : folders) {
    std::string db_path = engine::state_db_path(f.path);
    if (db_path.empty() || !exists(db_path)) continue;
    auto db = state::open_read_only(db_path);
    if (!db) continue;
    auto log = db->recent_log(rows);
    if (!log) continue;
    std::string label = last_component(f.path);
    for (state::LogEntry& e : *log)
      out.push_back({label, e.at_ms, std::move(e.kind), std::move(e.path), std::move(e.detail), f.path});
  }
  std::stable_sort(out.begin(), out.end(), [](const ActivityEntry& a, const ActivityEntry& b) { return a.at_ms > b.at_ms; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<engine::RepoStatus> parse_repos(std::string_view text) {
  auto list = read_repo_list(text);
  return list ? std::move(*list) : std::vector<engine::RepoStatus>{};
}

std::vector<engine::RepoStatus> read_repos(state::StateDb& db) {
  auto status = db.status_all();
  if (!status) return {};
  auto text = status_text(*status, state::status::repos);
  return text ? parse_repos(*text) : std::vector<engine::RepoStatus>{};
}

std::vector<engine::RepoStatus> folder_repos(std::string_view folder) {
  std::string db_path = engine::state_db_path(folder);
  if (db_path.empty() || !exists(db_path)) return {};
  auto db = state::open_read_only(db_path);
  if (!db) return {};
  return read_repos(*db);
}

AppResult<Overview> overview(AppState& app) {
  config::Config config = app.config.copy();
  Overview o = overall_state(config.folders, app.runners, true);
  o.set_aside = std::move(config.set_aside);
  return o;
}

AppResult<std::vector<ActivityEntry>> activity(AppState& app, uint64_t limit) {
  std::vector<config::FolderConfig> folders = app.config.copy().folders;
  return activity_entries(folders, std::min(limit, kActivityLimit));
}

AppResult<std::vector<engine::RepoStatus>> repos(AppState&, std::string folder) { return folder_repos(folder); }

}  // namespace kr::commands
