#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <span>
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

// The kinds of document the opener hands to the default handler: text that
// is no script or page (plain text, notes, data and source code of compiled
// languages, matched exactly, since script types derive from text/plain),
// images but SVG (a page that may hold scripts), audio, video, PDF and
// office documents without macros. Every other type, known or not, is
// revealed: an allow-list, because a desktop may register a handler that
// runs files of any type (Wine does, per extension).
constexpr std::array<const char*, 24> kDocumentTypes = {
    "text/plain",       "text/markdown",      "text/csv",          "text/tab-separated-values",
    "text/x-log",       "text/x-readme",      "text/x-copying",    "text/x-changelog",
    "text/x-patch",     "text/x-csrc",        "text/x-chdr",       "text/x-c++src",
    "text/x-c++hdr",    "text/x-java",        "text/rust",         "text/x-go",
    "application/json", "application/x-yaml", "application/toml",  "application/pdf",
    "application/rtf",  "application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
};
// Whole families, each type's name beginning so.
constexpr std::array<std::string_view, 10> kDocumentFamilies = {
    "image/",
    "audio/",
    "video/",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.",
    "application/vnd.openxmlformats-officedocument.presentationml.",
};
// Types of the families that are programs to their viewers: SVG is a page
// that may hold scripts, and PostScript (EPS is PostScript, in any of its
// compressed spellings) runs in an interpreter whose sandbox has been escaped.
// A type derived from PostScript counts as PostScript.
constexpr std::array<const char*, 8> kNotDocuments = {
    "image/svg+xml",          "image/svg+xml-compressed",   "image/x-eps",
    "image/x-bzeps",          "image/x-gzeps",              "application/postscript",
    "application/x-gzpostscript", "application/x-bzpostscript",
};
// What a document's bytes alone may read as, when its name tells the rest:
// office documents are zip or OLE containers within.
constexpr std::array<const char*, 2> kContainers = {"application/zip", "application/x-ole-storage"};

// How much of a file the desktop's own guess reads.
constexpr size_t kSniffBytes = 4096;

bool one_of(const char* type, std::span<const char* const> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* t) { return g_content_type_equals(type, t); });
}

bool document_type(const char* type) {
  if (!type || g_content_type_is_unknown(type) || one_of(type, kNotDocuments) ||
      g_content_type_is_a(type, "application/postscript"))
    return false;
  if (one_of(type, kDocumentTypes)) return true;
  std::string_view name(type);
  return std::any_of(kDocumentFamilies.begin(), kDocumentFamilies.end(),
                     [&](std::string_view f) { return name.starts_with(f); });
}

// GIO's guess from the name alone, from the content alone, and from both:
// the desktop's opener asks with the name first and with the first bytes
// when the name leaves it uncertain, and other openers look at the content.
// Each guess that is certain must be a document, the one from both always.
bool guessed_document(const std::string& name, const guchar* data, size_t size) {
  auto guess = [](const char* n, const guchar* d, size_t len, bool& uncertain) {
    gboolean unsure = false;
    char* type = g_content_type_guess(n, d, len, &unsure);
    uncertain = unsure;
    std::string out = type ? type : "";
    g_free(type);
    return out;
  };
  bool uncertain = false;
  if (std::string by_name = guess(name.c_str(), nullptr, 0, uncertain); !uncertain && !document_type(by_name.c_str()))
    return false;
  if (std::string by_content = guess(nullptr, data, size, uncertain);
      !uncertain && !document_type(by_content.c_str()) && !one_of(by_content.c_str(), kContainers))
    return false;
  return document_type(guess(name.c_str(), data, size, uncertain).c_str());
}

// Whether the file or folder is a document, decided from its name and its
// first bytes, read without following a link. A link, a device, a pipe, a
// file marked executable or one of any type but a document's is not.
bool opens_as_document(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const std::string name = std::filesystem::path(path).filename().string();
  if (fd < 0) return errno != ELOOP && guessed_document(name, nullptr, 0);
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
      document = guessed_document(name, head.data(), got);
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
