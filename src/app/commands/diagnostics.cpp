/*
 * Builds one plain-text report from the settings, each configured folder's state, two log files
 * and the crash reports, then saves it as a private file. The sections append to one string in
 * reading order, and a source that cannot be read is skipped or left short without stopping the
 * rest. Vault locations lose their credentials as they are added; log lines, activity and crash
 * texts do not, so they rely on the pass over the finished string.
 */
#include "app/commands/diagnostics.h"

#include <algorithm>
#include <filesystem>

#include "app/commands/app_state.h"
#include "app/commands/status.h"
#include "app/home/crash.h"
#include "app/home/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/private_file.h"

namespace kr::diag {

namespace {

// Far above a log file's size (it moves aside at 2 MiB) and a crash report's.
constexpr uint64_t kReadLimit = 64ull << 20;

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// The whole file as UTF-8 text; none when it cannot be read, is no regular
// file (a FIFO would never end) or is not UTF-8.
std::optional<std::string> read_text(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (platform::read_small_regular_file(path, kReadLimit, bytes)) return std::nullopt;
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool exists(const std::string& path) {
  // symlink_status does not follow a link, so a dangling one still counts as existing. The error
  // code keeps a failed lookup from throwing, and its status then answers false.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Keeps a value on its one report line: "src\ndocs" becomes "src, docs". Invalid UTF-8 is replaced
// on the way.
std::string one_line(std::string_view value) {
  std::string out;
  for (char c : utf8_lossy(value)) {
    if (c == '\n') out += ", ";
    else out += c;
  }
  return out;
}

// "endpoint=user:pass@host" without a scheme: the credentials reach up to the
// last "@" before the first "/".
std::string without_endpoint_user(std::string_view location) {
  size_t q = location.find('?');
  if (q == std::string_view::npos) return std::string(location);
  std::string out(location.substr(0, q + 1));
  std::string_view query = location.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // A value with a scheme passes through unchanged, because report_vault_text has already run
    // without_secrets over the whole location.
    if (pair.starts_with("endpoint=") && pair.find("://") == std::string_view::npos) {
      std::string_view value = pair.substr(9);
      // The search for "@" ends at the first "/", so one inside a path does not count. In
      // "u:pw@host:9000" it is found at 4, and the text from 5 on, "host:9000", is kept.
      size_t at = value.substr(0, value.find('/')).rfind('@');
      out += "endpoint=";
      out += at == std::string_view::npos ? value : value.substr(at + 1);
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

void folder_section(std::string& out, const std::vector<config::FolderConfig>& folders,
                    const config::FolderConfig& folder, runner::RunnerMap& runners) {
  commands::FolderStatus s = commands::configured_status(folders, folder, runners, true);
  std::string db_path = engine::state_db_path(folder.path);
  std::optional<state::StateDb> db;
  // The database is opened read-only and only where one exists, so a report creates none for a
  // folder that never synced. A failed open leaves db empty.
  if (!db_path.empty() && exists(db_path)) {
    if (auto opened = state::open_read_only(db_path)) db = std::move(*opened);
  }
  // The status shows the location's label as it is; the report shows it
  // without the credentials a typed location may carry.
  s.vault.reset();
  if (db) {
    // The read can fail and the value can be absent; both leave the vault unset, which prints as
    // "none".
    if (auto l = db->meta_get(state::meta::repo_location); l && *l) s.vault = report_vault_text(**l);
  }

  out += '\n';
  line(out, "== Folder " + utf8_lossy(folder.path));
  line(out, "state " + s.state + (s.error ? " (" + one_line(*s.error) + ")" : "") + "; this computer " +
                one_line(s.device.value_or("?")) + "; vault " + s.vault.value_or("none"));
  line(out, std::to_string(s.tracked_files) + " files synced (" + std::to_string(s.tracked_bytes) +
                " bytes); settling " + std::to_string(s.pending) + "; to upload " +
                std::to_string(s.uploading_files) + " (" + std::to_string(s.uploading_bytes) + " bytes); incoming " +
                std::to_string(s.incoming) + "; conflicts " + std::to_string(s.conflicts) + "; repositories " +
                std::to_string(s.repos) + " (" + std::to_string(s.held) + " held)");
  // Without a database the section ends after its heading and two lines.
  if (!db) return;

  if (auto status = db->status_all()) {
    for (const std::string& key : status_keys(*status)) line(out, "  " + one_line(key) + ": " + one_line(status->at(key)));
  }
  line(out, "-- recent activity, newest first");
  if (auto log = db->recent_log(kReportActivity)) {
    for (const state::LogEntry& e : *log)
      line(out, time_text(e.at_ms) + " " + one_line(e.kind) + " " + one_line(e.path) + " " + one_line(e.detail));
  }
}

void log_section(std::string& out, const std::string& path) {
  std::optional<std::string> text = read_text(path);
  if (!text) return;
  std::vector<std::string_view> lines = split_lines(*text);
  // k never exceeds the line count, so the start index below cannot wrap: 2500 lines start at 500,
  // 10 lines at 0.
  size_t k = std::min(lines.size(), kReportLogLines);
  out += '\n';
  line(out, "== " + path + " (last " + std::to_string(k) + " lines)");
  for (size_t i = lines.size() - k; i < lines.size(); ++i) line(out, lines[i]);
}

}  // namespace

std::vector<std::string> status_keys(const std::unordered_map<std::string, std::string>& status) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : status)
    if (key != state::status::repos) keys.push_back(key);
  // The map has no order of its own; sorting makes two reports of the same state list alike.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string report_vault_text(std::string_view location) {
  std::string clean = without_secrets(location);
  if (clean.starts_with("s3://")) clean = without_endpoint_user(clean);
  return commands::vault_label(clean);
}

std::string write_diagnostics(const std::vector<config::FolderConfig>& folders, runner::RunnerMap& runners,
                              std::string_view version) {
  std::string out;
  // A clock set before 1970 is shown as the start of 1970, not as a negative time.
  line(out, "Kestrune diagnostics, " + engine::format_utc_ms(std::max<int64_t>(now_ms(), 0)));
  std::string machine = platform::machine_type();
  line(out, "Kestrune " + std::string(version) + " on linux " + (machine.empty() ? "unknown" : machine));
  line(out, "settings and state: " + utf8_lossy(std::filesystem::path(config::config_path()).parent_path().string()));

  for (const config::FolderConfig& folder : folders) folder_section(out, folders, folder, runners);

  std::string logs = logs_dir();
  // The file that was moved aside holds the older lines, so it goes first and both read on in time
  // order.
  for (const char* name : {"kestrune.1.log", "kestrune.log"}) log_section(out, logs + "/" + name);

  std::vector<std::string> crashes = crash_reports();
  for (size_t i = 0; i < crashes.size() && i < kReportCrashes; ++i) {
    out += '\n';
    line(out, "== " + utf8_lossy(crashes[i]));
    // A crash report that cannot be read keeps its heading and gets an empty line, so the reader
    // still learns that it exists.
    line(out, read_text(crashes[i]).value_or(""));
  }
  // The last guard: a secret that reached a log line, a status value or an
  // activity entry some other way never leaves with the report.
  return without_secrets(out);
}

}  // namespace kr::diag

namespace kr::commands {

AppResult<void> save_diagnostics(AppState& app, std::string path) {
  std::vector<config::FolderConfig> folders = app.config.copy().folders;
  std::string text = diag::write_diagnostics(folders, app.runners, KESTRUNE_VERSION);
  std::error_code ec = platform::write_private_file(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (ec) return std::unexpected(AppError::os(ec));
  return {};
}

}  // namespace kr::commands
