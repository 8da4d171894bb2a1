// Path text as the scanner and its callers read it: '/'-separated, compared
// component by component, with no look at the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::scan {

// The non-empty components; "." is dropped except as the leading one.
std::vector<std::string_view> components(std::string_view path);

// Paths compared component by component: "/" separates, repeated separators
// and "." components (except a leading one) are ignored, ".." is kept.
bool same_path(std::string_view a, std::string_view b);
std::string normalize_path(std::string_view path);

// Whether a normalised path holds a ".." component.
bool has_dotdot(std::string_view normalized);

// The normalised parent, or nullopt at "/" or a single relative component.
std::optional<std::string> parent_of(const std::string& normalized);

// The last component of a normalised path.
std::string_view last_name(const std::string& normalized);

// Whether normalised path equals dir or lies below it.
bool starts_with_path(const std::string& path, const std::string& dir);

// dir and name with one separator between them.
std::string join(std::string_view dir, std::string_view name);

// The path as it stands when absolute, else joined to base; normalised.
std::string absolute_path(std::string_view path, std::string_view base);

// The path without its trailing separators ("/" stays "/").
std::string trim_trailing(std::string_view path);

// Orders paths component by component, so that everything below a directory
// directly follows it.
struct ComponentLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace kr::scan
