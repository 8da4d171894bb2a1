/*
 * Maps a request path to an embedded file and returns it with its media type and, for HTML, its
 * policy. serve() cleans the path, then takes the first of four candidate names that can be read.
 * Nothing is kept between calls.
 */
#include "app/ui/assets.h"

#include <array>
#include <utility>

namespace kr::ui {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string served_policy(std::string_view policy) {
  return std::string(policy) + "; script-src 'self'";
}

std::string content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  // The comparison is case-sensitive: "logo.PNG" gets the fallback type.
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<PageFile> serve(const Assets& assets, std::string_view request_path, std::string_view policy) {
  std::string path(request_path);
  // "/settings/" becomes "settings". "/" becomes empty and then "index.html", which also keeps
  // front() from being called on an empty string.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);

  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = assets.read(candidate);
    if (!bytes) continue;
    // Typed by the file found, not the path asked for: "settings" answered by "index.html" is sent
    // as text/html with a policy.
    PageFile file{candidate, std::move(*bytes), content_type(candidate), std::nullopt};
    if (ends_with(candidate, ".html")) file.security_policy = served_policy(policy);
    return file;
  }
  return std::nullopt;
}

}  // namespace kr::ui
