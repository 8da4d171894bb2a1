// Built-in project knowledge: which directories build tools, package managers
// and test runners generate, either wherever they appear (GENERATED_ANYWHERE)
// or next to a project marker (PROJECTS). These tables are the single
// definition; the built-in rules listing reads them from here.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scan/entry.h"
#include "scan/reasons.h"

namespace kr::scan {

// Bit k stands for row k of PROJECTS.
using ProjectMask = unsigned __int128;

// A constant list of texts of bounded length, usable in constant tables.
template <size_t Cap>
struct TextList {
  std::array<std::string_view, Cap> items{};
  size_t count = 0;
  constexpr TextList(std::initializer_list<std::string_view> l) {
    for (std::string_view s : l) items[count++] = s;
  }
  constexpr const std::string_view* begin() const { return items.data(); }
  constexpr const std::string_view* end() const { return items.data() + count; }
  constexpr size_t size() const { return count; }
  constexpr std::string_view operator[](size_t i) const { return items[i]; }
};

struct Project {
  std::string_view name;
  // "@name": the directory's own name; "*.ext/": a subdirectory's extension;
  // "name/": a subdirectory (all of a row's together); "*.ext": a file's
  // extension; anything else: a file's name.
  TextList<6> markers;
  // "name", or "name!alt|alt": not when an entry named like an alternative is there.
  TextList<30> generated;
};

extern const std::array<Project, 80> PROJECTS;
// "*x": names ending in x; "x*": names beginning with x; else the whole name.
extern const std::array<std::string_view, 91> GENERATED_ANYWHERE;

struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MaskMap = std::unordered_map<std::string, ProjectMask, FoldedHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, FoldedHash, std::equal_to<>>;

// Lookups built from PROJECTS, every key lower-cased.
struct MarkerMaps {
  MaskMap file_names;
  MaskMap file_extensions;
  NameSet dir_names;
  MaskMap dir_extensions;
  MaskMap own_names;
  NameSet exceptions;
};

MarkerMaps build_marker_maps();
// Built once per process on first use, read-only afterwards.
const MarkerMaps& marker_maps();

// own_name: the directory's last path component; entries: its whole listing.
ProjectMask project_mask(std::string_view own_name, std::span<const EntryInfo> entries);
// lname is already lower-cased.
ProjectMask file_marker_mask(std::string_view lname);
// For directory entries only. exception_names are lower-cased.
std::optional<ExclusionReason> generated_dir(std::string_view name, ProjectMask mask,
                                             std::span<const std::string> exception_names);
// Whether a change to a file of this name can change its directory's rules.
bool affects_rules(std::string_view name);

}  // namespace kr::scan
