// The page's files as the window serves them: the lookup with its fallbacks
// (a page route that names no file gets the page document), the media type
// and, on HTML documents, the content security policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kr::ui {

// The embedded files, keyed by their path without a leading "/"
// ("index.html", "assets/index-1a2b.js"). Each read returns a fresh copy.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual std::optional<std::string> read(std::string_view path) const = 0;
};

struct PageFile {
  std::string path;  // the file that was found
  std::string bytes;
  std::string content_type;
  std::optional<std::string> security_policy;  // for the Content-Security-Policy header
};

// One request of the page's origin, by its path ("/", "/settings", "/assets/x.js").
// Nothing when even the page document is missing.
std::optional<PageFile> serve(const Assets& assets, std::string_view request_path, std::string_view policy);

// The policy an HTML document is sent with: the declared one, which names no
// script directive, plus scripts from the page's own origin only.
std::string served_policy(std::string_view policy);

// By the file name's extension; JavaScript as text/javascript, which module
// scripts require.
std::string content_type(std::string_view path);

}  // namespace kr::ui
