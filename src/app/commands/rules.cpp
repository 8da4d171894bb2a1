#include "app/commands/rules.h"

#include <filesystem>
#include <span>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/paths.h"
#include "common/utf8.h"
#include "platform/fs.h"
#include "platform/out_file.h"
#include "platform/own_files.h"
#include "scan/rules.h"
#include "scan/scanner.h"

namespace kr::commands {

namespace {

constexpr std::string_view kRuleFile = ".kestruneignore";
constexpr std::string_view kRuleTemp = ".kestruneignore.tmp";

std::string in_folder(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

bool only_white_space(std::string_view s) {
  size_t length = 0;
  for (size_t i = 0; i < s.size(); i += length)
    if (!is_white_space(code_point_at(s, i, length))) return false;
  return true;
}

// Where an exclusion applies, as the page shows it: relative to the root
// when inside it, "/" between the names.
std::string shown_at(std::string_view root, std::string_view at) {
  std::string r = scan::normalize_path(root), a = scan::normalize_path(at);
  std::string out = a;
  if (r == "/" && a.size() > 1) out = a.substr(1);
  else if (a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/') out = a.substr(r.size() + 1);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

// Runs on the thread that draws the window: the rule file is read as the
// scanner reads it, so a FIFO, a device or a link in its place is never
// waited on or followed.
AppResult<std::string> rules(AppState& app, std::string folder) {
  std::optional<config::FolderConfig> configured = configured_folder(app, folder);
  if (!configured) return std::unexpected(AppError("not a synced folder"));
  std::string text;
  if (auto ec = scan::read_rule_file(configured->path, std::string(kRuleFile), text)) {
    if (ec == std::errc::no_such_file_or_directory) return std::string();
    if (ec == std::errc::invalid_argument || ec == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(AppError(".kestruneignore is not a regular file"));
    if (ec == std::errc::file_too_large)
      return std::unexpected(AppError(".kestruneignore is larger than " +
                                      std::to_string(scan::IgnoreMatcher::MAX_RULE_FILE_BYTES >> 20) + " MiB"));
    return std::unexpected(AppError::os(ec));
  }
  if (!is_valid_utf8(text)) return std::unexpected(AppError(".kestruneignore is not UTF-8 text"));
  return text;
}

// Written straight from the scanner's own tables when answered.
AppResult<BuiltinRules> builtin_rules(AppState&) { return BuiltinRules{}; }

AppResult<void> save_rules(AppState& app, std::string folder, std::string text) {
  std::optional<config::FolderConfig> configured = configured_folder(app, folder);
  if (!configured) return std::unexpected(AppError("not a synced folder"));
  std::vector<scan::IgnoreProblem> problems = scan::parse_ignore_text(text);
  if (!problems.empty())
    return std::unexpected(AppError("line " + std::to_string(problems[0].line) + ": " + problems[0].message));
  // Decided on the configured folder: its own path is the one written in,
  // never the text that named it.
  const std::string rule_file = in_folder(configured->path, kRuleFile);
  if (only_white_space(text)) {
    if (auto ec = platform::remove_file(rule_file); ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(AppError::os(ec));
    return {};
  }
  if (text.back() != '\n') text.push_back('\n');
  // The temporary sibling is made afresh (never written through a link) and
  // renamed over the rule file, so the engine only ever reads a whole file.
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (auto ec = platform::replace_through(in_folder(configured->path, kRuleTemp), rule_file, std::span(data, text.size())))
    return std::unexpected(AppError::os(ec));
  return {};
}

AppResult<PathExplanation> explain_path(AppState&, std::string folder, std::string path) {
  std::string full = !path.empty() && path.front() == '/' ? path : in_folder(folder, path);
  auto verdict = scan::explain(folder, full);
  if (!verdict) return std::unexpected(AppError(verdict.error().text()));
  switch (verdict->kind) {
    case scan::Explanation::Kind::Synced: return PathExplanation{true, std::nullopt, std::nullopt, true};
    case scan::Explanation::Kind::Excluded:
      return PathExplanation{false, verdict->reason ? std::optional(verdict->reason->text()) : std::nullopt,
                             shown_at(folder, verdict->at), true};
    case scan::Explanation::Kind::Missing: break;
  }
  return PathExplanation{false, std::nullopt, std::nullopt, false};
}

}  // namespace kr::commands
