// The not-synced report: one walk of the folder under the scanner's rules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "app/commands/app_state.h"
#include "app/commands/paths.h"
#include "app/commands/rules.h"
#include "common/utf8.h"
#include "platform/dir_listing.h"
#include "platform/known_folders.h"
#include "scan/scanner.h"

namespace kr::commands {

namespace {

constexpr size_t kListCut = 12;

// The system's listing until the stop flag is set; then every listing fails,
// so the walk (and a measurement) ends after the entries it already holds.
class StoppableLister : public platform::DirLister {
 public:
  explicit StoppableLister(const std::atomic<bool>& stop) : stop_(stop) {}
  std::error_code list(const std::string& dir, std::vector<platform::ListedEntry>& out) override {
    if (stop_.load(std::memory_order_relaxed)) return std::make_error_code(std::errc::operation_canceled);
    return platform::system_lister().list(dir, out);
  }
  std::error_code stat_entry(const std::string& path, std::optional<platform::ListedEntry>& out) override {
    return platform::system_lister().stat_entry(path, out);
  }

 private:
  const std::atomic<bool>& stop_;
};

std::string_view trimmed(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// The path below the folder, or the whole path when it is not below it.
std::string_view below(std::string_view folder, std::string_view path) {
  folder = trimmed(folder);
  if (folder == "/" && path.size() > 1 && path.front() == '/') return path.substr(1);
  if (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/')
    return path.substr(folder.size() + 1);
  return path;
}

std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct FolderRow {
  SizeCount synced, skipped;
};

void add(SizeCount& to, uint64_t files, uint64_t bytes) {
  to.files += files;
  to.bytes += bytes;
}

class ReportWalk {
 public:
  ReportWalk(std::string_view folder, bool measure, platform::DirLister& lister)
      : folder_(folder), measure_(measure), lister_(lister) {}

  void visit(const scan::WalkEvent& ev) {
    switch (ev.kind) {
      case scan::WalkEvent::Kind::File: {
        add(report_.synced, 1, ev.size);
        add(folders_[top_label(folder_, ev.path)].synced, 1, ev.size);
        if (auto tag = scan::suspect_kind(file_name(ev.path), ev.size))
          report_.suspects.push_back({slash_path(folder_, ev.path), std::string(*tag), ev.size, 1});
        break;
      }
      case scan::WalkEvent::Kind::Excluded: {
        SizeCount counts;
        if (!ev.is_dir) {
          counts = {1, ev.size};
        } else if (measure_) {
          scan::DirSize size = scan::measure_dir(ev.path, lister_);
          counts = {size.files, size.bytes};
        }
        std::string label = ev.reason ? skip_label(*ev.reason) : std::string();
        add(report_.skipped, counts.files, counts.bytes);
        add(reasons_[label], counts.files, counts.bytes);
        add(folders_[top_label(folder_, ev.path)].skipped, counts.files, counts.bytes);
        if (ev.is_dir) {
          ++report_.skipped_folders;
          report_.biggest_skipped.push_back({slash_path(folder_, ev.path), label, counts.bytes, counts.files});
        }
        break;
      }
      case scan::WalkEvent::Kind::Unreadable: break;
    }
  }

  NotSyncedReport finish() && {
    for (auto& [label, counts] : reasons_) report_.reasons.push_back({label, {}, counts});
    std::stable_sort(report_.reasons.begin(), report_.reasons.end(), [](const ReasonRow& a, const ReasonRow& b) {
      if (a.skipped.bytes != b.skipped.bytes) return a.skipped.bytes > b.skipped.bytes;
      return a.skipped.files > b.skipped.files;
    });
    for (auto& [label, row] : folders_) report_.folders.push_back({label, row.synced, row.skipped});
    std::stable_sort(report_.folders.begin(), report_.folders.end(), [](const ReasonRow& a, const ReasonRow& b) {
      return a.synced.bytes + a.skipped.bytes > b.synced.bytes + b.skipped.bytes;
    });
    auto& big = report_.biggest_skipped;
    std::stable_sort(big.begin(), big.end(), [](const SkippedItem& a, const SkippedItem& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.files > b.files;
    });
    if (big.size() > kListCut) big.resize(kListCut);
    auto& sus = report_.suspects;
    std::stable_sort(sus.begin(), sus.end(), [](const SkippedItem& a, const SkippedItem& b) { return a.bytes > b.bytes; });
    if (sus.size() > kListCut) sus.resize(kListCut);
    report_.measured = measure_;
    return std::move(report_);
  }

 private:
  std::string folder_;
  bool measure_;
  platform::DirLister& lister_;
  NotSyncedReport report_;
  std::map<std::string, SizeCount> reasons_;
  std::map<std::string, FolderRow> folders_;
};

AppResult<void> refuse_whole_disk(std::string_view folder) {
  auto real = real_path(folder);
  if (!real) return {};
  if (*real == "/") return std::unexpected(AppError("that is the whole file system: choose a folder inside it"));
  std::string home = platform::home_folder();
  if (!home.empty()) {
    auto real_home = real_path(home);
    if (real_home && *real == *real_home)
      return std::unexpected(AppError("that is your whole home folder: choose a folder inside it"));
  }
  return {};
}

}  // namespace

std::string skip_label(const scan::ExclusionReason& reason) {
  using K = scan::ExclusionReason::Kind;
  const std::string& p = reason.payload;
  switch (reason.kind) {
    case K::GitDatabase: return "Git history (.git)";
    case K::Signature:
      if (p == "pyvenv.cfg") return "Python virtualenvs";
      if (p == "CACHEDIR.TAG") return "Caches (CACHEDIR.TAG)";
      if (p == "CMakeCache.txt") return "CMake build folders";
      return "Generated (" + p + ")";
    case K::GeneratedAnywhere:
      if (p == ".vs") return "Visual Studio cache (.vs)";
      if (p == "__pycache__" || p == ".mypy_cache" || p == ".ruff_cache" || p == ".pytest_cache")
        return "Python caches";
      if (p == "node_modules" || p == "bower_components") return "node_modules";
      return p;
    case K::ProjectOutput: return "Build output (" + p + ")";
    case K::Clutter: return "Temp and system files";
    case K::Gitignore: return "Ignored by .gitignore";
    case K::Kestruneignore: return "Your .kestruneignore rules";
    case K::Link: return "Links";
  }
  return p;
}

std::string top_label(std::string_view folder, std::string_view path) {
  std::string_view rel = below(folder, path);
  size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return "(files at the top)";
  return utf8_lossy(rel.substr(0, slash));
}

std::string slash_path(std::string_view folder, std::string_view path) {
  std::string out = utf8_lossy(below(folder, path));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

AppResult<NotSyncedReport> scan_folder(AppState& app, std::string folder, bool measure) {
  const auto started = std::chrono::steady_clock::now();
  KR_CHECK(refuse_whole_disk(folder));

  const std::pair<std::string, bool> key{config::normalize_path(folder), measure};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto scans = app.scans.lock();
    auto& slot = (*scans)[key];
    if (slot) slot->store(true);
    slot = stop;
  }
  StoppableLister lister(*stop);
  ReportWalk walk(folder, measure, lister);
  scan::Scanner scanner{std::string(trimmed(folder)), lister};
  scanner.walk(trimmed(folder), [&](const scan::WalkEvent& ev) {
    if (!stop->load(std::memory_order_relaxed)) walk.visit(ev);
  });
  {
    auto scans = app.scans.lock();
    auto it = scans->find(key);
    if (it != scans->end() && it->second == stop) scans->erase(it);
  }
  if (stop->load()) return std::unexpected(AppError("a newer scan of this folder took this one's place"));

  NotSyncedReport report = std::move(walk).finish();
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace kr::commands
