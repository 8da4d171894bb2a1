#include "scan/path_text.h"

#include <algorithm>

namespace kr::scan {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && (c != "." || (first && i == 0))) out.push_back(c);
    if (!c.empty()) first = false;
    i = j + 1;
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  auto comps = components(path);
  std::string out = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i > 0) out += '/';
    out.append(comps[i]);
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool has_dotdot(std::string_view normalized) {
  for (std::string_view c : components(normalized))
    if (c == "..") return true;
  return false;
}

std::optional<std::string> parent_of(const std::string& n) {
  size_t slash = n.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return n.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return n.substr(0, slash);
}

std::string_view last_name(const std::string& n) {
  size_t slash = n.rfind('/');
  return slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(slash + 1);
}

bool starts_with_path(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string absolute_path(std::string_view path, std::string_view base) {
  if (!path.empty() && path.front() == '/') return normalize_path(path);
  return normalize_path(join(base, path));
}

std::string trim_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool ComponentLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace kr::scan
