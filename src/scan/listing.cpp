#include "scan/listing.h"

#include <algorithm>

#include "scan/projects.h"

namespace kr::scan {

namespace {

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

}  // namespace

EntryInfo to_entry(platform::ListedEntry&& e) {
  using platform::EntryKind;
  bool dir = e.kind == EntryKind::Dir;
  bool link = e.kind == EntryKind::Link;
  std::optional<uint64_t> size;
  std::optional<FileTime> time;
  if (e.kind == EntryKind::File) {
    size = e.size;
    time = FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::nanoseconds(e.modified_ns)));
  }
  EntryInfo info = EntryInfo::make(std::move(e.name), dir, link, size, time);
  info.is_special = e.kind == EntryKind::Other;
  return info;
}

std::error_code load_dir(platform::DirLister& lister, const std::string& dir, const RuleStacks& inherited,
                         DirListing& out) {
  std::vector<platform::ListedEntry> raw;
  if (auto ec = lister.list(dir, raw)) return ec;
  std::vector<EntryInfo> entries;
  entries.reserve(raw.size());
  for (auto& r : raw) entries.push_back(to_entry(std::move(r)));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EntryInfo& a, const EntryInfo& b) { return a.name_text < b.name_text; });
  RuleStacks stacks = form_rule_stacks(inherited, dir, entries);
  auto rules = std::make_shared<DirRules>();
  rules->kestruneignore_stack = std::move(stacks.kestruneignore);
  rules->gitignore_stack = std::move(stacks.gitignore);
  rules->project_mask = project_mask(last_component(dir), entries);
  const MarkerMaps& maps = marker_maps();
  for (const EntryInfo& e : entries) {
    std::string lname = lower_ascii(e.name_text);
    if (maps.exceptions.contains(lname)) rules->exception_names.push_back(std::move(lname));
  }
  std::sort(rules->exception_names.begin(), rules->exception_names.end());
  out.rules = std::move(rules);
  out.entries = std::move(entries);
  return {};
}

std::error_code entry_info(platform::DirLister& lister, const std::string& path, std::optional<EntryInfo>& out) {
  out.reset();
  std::optional<platform::ListedEntry> raw;
  if (auto ec = lister.stat_entry(path, raw)) return ec;
  if (raw) out = to_entry(std::move(*raw));
  return {};
}

}  // namespace kr::scan
