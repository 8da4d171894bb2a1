/*
 * Serves the page's files from the resource bundle linked into the program, as a stateless object
 * that looks up each path anew.
 */
#include "app/host/page_assets.h"

#include <gio/gio.h>

#include <string>

extern "C" GResource* kr_page_get_resource(void);

namespace kr::host {

namespace {

constexpr const char* kPrefix = "/app/kestrune/page/";

class ResourceAssets : public ui::Assets {
 public:
  std::optional<std::string> read(std::string_view path) const override {
    // The prefix ends in a slash, so "index.html" becomes "/app/kestrune/page/index.html".
    const std::string key = kPrefix + std::string(path);
    GBytes* bytes = g_resource_lookup_data(kr_page_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The explicit size keeps zero bytes in binary files. An empty file gives an empty string, not
    // nullopt.
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
  }
};

}  // namespace

std::shared_ptr<const ui::Assets> embedded_page() { return std::make_shared<ResourceAssets>(); }

}  // namespace kr::host
