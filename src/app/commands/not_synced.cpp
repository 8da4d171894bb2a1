// The not-synced report: one walk of the folder under the scanner's rules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "app/commands/app_state.h"
#include "app/commands/rules.h"
#include "common/utf8.h"
#include "platform/dir_listing.h"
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

bool bigger_skipped(const SkippedItem& a, const SkippedItem& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.files > b.files;
}

bool bigger_suspect(const SkippedItem& a, const SkippedItem& b) { return a.bytes > b.bytes; }

// The first kListCut items in the order that `before` gives, equal items in
// the order they came: what a stable sort and a cut of every item give,
// holding no more than the cut. make() builds the item's texts only when it
// is kept.
template <class Make>
void keep_first(std::vector<SkippedItem>& list, bool (*before)(const SkippedItem&, const SkippedItem&),
                uint64_t bytes, uint64_t files, Make make) {
  const SkippedItem probe{{}, {}, bytes, files};
  if (list.size() == kListCut && !before(probe, list.back())) return;
  auto at = std::upper_bound(list.begin(), list.end(), probe, before);
  list.insert(at, make());
  if (list.size() > kListCut) list.pop_back();
}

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
        add(folder_row(ev.path).synced, 1, ev.size);
        if (auto tag = scan::suspect_kind(file_name(ev.path), ev.size))
          keep_first(report_.suspects, bigger_suspect, ev.size, 1, [&] {
            return SkippedItem{slash_path(folder_, ev.path), std::string(*tag), ev.size, 1};
          });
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
        add(folder_row(ev.path).skipped, counts.files, counts.bytes);
        if (ev.is_dir) {
          ++report_.skipped_folders;
          keep_first(report_.biggest_skipped, bigger_skipped, counts.bytes, counts.files, [&] {
            return SkippedItem{slash_path(folder_, ev.path), label, counts.bytes, counts.files};
          });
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
    report_.measured = measure_;
    return std::move(report_);
  }

 private:
  // The row of the path's top-level label; the walk meets a top-level
  // folder's entries one after another, so its row is kept at hand.
  FolderRow& folder_row(std::string_view path) {
    std::string_view rel = below(folder_, path);
    size_t slash = rel.find('/');
    const bool at_top = slash == std::string_view::npos;
    std::string_view top = at_top ? std::string_view() : rel.substr(0, slash);
    if (!last_row_ || at_top != last_at_top_ || top != last_top_) {
      last_row_ = &folders_[top_label(folder_, path)];
      last_at_top_ = at_top;
      last_top_ = top;
    }
    return *last_row_;
  }

  std::string folder_;
  bool measure_;
  platform::DirLister& lister_;
  NotSyncedReport report_;
  std::map<std::string, SizeCount> reasons_;
  std::map<std::string, FolderRow> folders_;
  FolderRow* last_row_ = nullptr;
  bool last_at_top_ = false;
  std::string last_top_;
};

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
    case K::OwnData: return "Kestrune's own data";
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
