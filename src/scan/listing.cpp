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

std::error_code read_dir(platform::DirLister& lister, const std::string& dir, ListedDir& out) {
  std::vector<platform::ListedEntry> raw;
  if (auto ec = lister.list(dir, raw)) return ec;
  std::vector<EntryInfo> entries;
  entries.reserve(raw.size());
  for (auto& r : raw) entries.push_back(to_entry(std::move(r)));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EntryInfo& a, const EntryInfo& b) { return a.name_text < b.name_text; });
  out.project_mask = project_mask(last_component(dir), entries);
  out.exception_names.clear();
  const MarkerMaps& maps = marker_maps();
  std::string lname;
  for (const EntryInfo& e : entries) {
    lname = lower_ascii(e.name_text);
    if (maps.exceptions.contains(lname)) out.exception_names.push_back(lname);
  }
  std::sort(out.exception_names.begin(), out.exception_names.end());
  out.entries = std::move(entries);
  return {};
}

DirListing finish_dir(const std::string& dir, ListedDir&& listed, const RuleStacks& inherited) {
  RuleStacks stacks = form_rule_stacks(inherited, dir, listed.entries);
  auto rules = std::make_shared<DirRules>();
  rules->kestruneignore_stack = std::move(stacks.kestruneignore);
  rules->gitignore_stack = std::move(stacks.gitignore);
  rules->project_mask = listed.project_mask;
  rules->exception_names = std::move(listed.exception_names);
  DirListing out;
  out.rules = std::move(rules);
  out.entries = std::move(listed.entries);
  return out;
}

std::error_code load_dir(platform::DirLister& lister, const std::string& dir, const RuleStacks& inherited,
                         DirListing& out) {
  ListedDir listed;
  if (auto ec = read_dir(lister, dir, listed)) return ec;
  out = finish_dir(dir, std::move(listed), inherited);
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
