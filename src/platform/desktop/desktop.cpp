#include "platform/desktop/desktop.h"

#include <gio/gio.h>

#include <filesystem>
#include <utility>

namespace kr::platform::desktop {

namespace {

AppError from_gerror(GError* error) {
  AppError e(error && error->message ? error->message : "unknown error");
  g_clear_error(&error);
  return e;
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

AppResult<void> missing_or_ok(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(AppError::os(ec));
  }
  return {};
}

class SystemOpener : public Opener {
 public:
  explicit SystemOpener(Launch launch) : launch_(std::move(launch)) {}

  AppResult<void> open_path(const std::string& path) override {
    if (auto ok = missing_or_ok(path); !ok) return std::unexpected(std::move(ok.error()).context("opening " + path));
    if (auto r = launch(file_uri(path)); !r) return std::unexpected(std::move(r.error()).context("opening " + path));
    return {};
  }

  AppResult<void> open_uri(const std::string& uri) override {
    if (auto r = launch(uri); !r) return std::unexpected(std::move(r.error()).context("opening " + uri));
    return {};
  }

  AppResult<void> reveal(const std::string& path) override {
    if (auto ok = missing_or_ok(path); !ok) return std::unexpected(std::move(ok.error()).context("showing " + path));
    if (show_items(path)) return {};
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (auto r = launch(file_uri(parent.empty() ? "/" : parent)); !r)
      return std::unexpected(std::move(r.error()).context("showing " + path));
    return {};
  }

 private:
  AppResult<void> launch(const std::string& uri) const { return launch_(uri); }

  // True when a file manager on the session bus took the request.
  static bool show_items(const std::string& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  Launch launch_;
};

class SystemTrash : public Trash {
 public:
  AppResult<void> trash(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!ok) return std::unexpected(from_gerror(error).context("moving " + path + " to the trash"));
    return {};
  }
};

}  // namespace

AppResult<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(from_gerror(error));
  return {};
}

std::unique_ptr<Opener> system_opener(Launch launch) { return std::make_unique<SystemOpener>(std::move(launch)); }
std::unique_ptr<Trash> system_trash() { return std::make_unique<SystemTrash>(); }

}  // namespace kr::platform::desktop
