#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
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

// Content types whose default handler runs them: programs of any system,
// scripts, launchers, shortcuts and installers. A type derived from one of
// these (every script language's is derived from application/x-executable)
// counts too.
constexpr std::array<const char*, 31> kProgramTypes = {
    "application/x-executable",        "application/x-sharedlib",
    "application/x-pie-executable",    "application/x-ms-dos-executable",
    "application/x-msdownload",        "application/vnd.microsoft.portable-executable",
    "application/x-ms-ne-executable",  "application/x-dosexec",
    "application/x-msdos-program",     "application/x-ms-shortcut",
    "application/x-desktop",           "application/x-shellscript",
    "application/x-csh",               "application/x-msi",
    "application/x-ms-installer",      "application/x-java-archive",
    "application/x-java-jnlp-file",    "application/javascript",
    "text/javascript",                 "application/ecmascript",
    "text/vbscript",                   "text/x-python",
    "application/x-perl",              "application/vnd.appimage",
    "application/x-iso9660-appimage",  "application/vnd.debian.binary-package",
    "application/x-rpm",               "application/vnd.flatpak",
    "application/vnd.flatpak.ref",     "application/vnd.flatpak.repo",
    "text/x-ms-regedit",
};

// How much of a file the desktop's own guess reads.
constexpr size_t kSniffBytes = 4096;

bool program_type(const char* type) {
  if (!type || g_content_type_is_unknown(type)) return true;
  for (const char* p : kProgramTypes)
    if (g_content_type_is_a(type, p)) return true;
  return false;
}

// GIO's guess from the name alone, from the content alone, and from both
// (the desktop's opener asks with the name first, and with the first bytes
// when the name leaves it uncertain; other openers look at the content).
bool guessed_program(const std::string& name, const guchar* data, size_t size) {
  auto guess = [](const char* n, const guchar* d, size_t len, bool need_certain) {
    gboolean uncertain = false;
    char* type = g_content_type_guess(n, d, len, &uncertain);
    bool program = (need_certain && uncertain) ? false : program_type(type);
    g_free(type);
    return program;
  };
  return guess(name.c_str(), nullptr, 0, true) || guess(nullptr, data, size, true) ||
         guess(name.c_str(), data, size, false);
}

// Whether the desktop would show the file or folder as a document, decided
// from its name and its first bytes, read without following a link. A link,
// a device, a pipe, a file marked executable or one whose type runs as a
// program is not a document.
bool opens_as_document(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const std::string name = std::filesystem::path(path).filename().string();
  if (fd < 0) return errno != ELOOP && !guessed_program(name, nullptr, 0);
  struct stat st {};
  bool document = false;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      document = true;
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
      std::array<guchar, kSniffBytes> head{};
      size_t got = 0;
      while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      document = !guessed_program(name, head.data(), got);
    }
  }
  ::close(fd);
  return document;
}

class SystemOpener : public Opener {
 public:
  explicit SystemOpener(Launch launch) : launch_(std::move(launch)) {}

  AppResult<void> open_path(const std::string& path) override {
    if (auto ok = missing_or_ok(path); !ok) return std::unexpected(std::move(ok.error()).context("opening " + path));
    // What sync brought may be a program under a harmless name: only a
    // document is opened, anything else is shown in the file manager.
    if (!opens_as_document(path)) return reveal(path);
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
