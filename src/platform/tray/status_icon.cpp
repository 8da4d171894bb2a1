/*
 * Shows an icon with a menu in the desktop's tray through AppIndicator and brings clicks back to
 * the caller's functions. make_status_icon writes the images to a folder the tray host can load
 * them from, installs the left-click filter, builds the menu and only then makes the item active.
 * A menu click arrives as a GTK signal and calls on_item with the entry's id. A left click arrives
 * as a D-Bus method call, which ActivateFilter takes on GDBus's thread and passes to the main
 * loop, where it is answered and the function run.
 */
#include "platform/tray/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "platform/private_file.h"

namespace kr::platform::tray {

// Decodes the whole image at once and copies it into rows without padding, four bytes a pixel.
// None when the data is not a complete PNG or does not decode to 8-bit RGB.
std::optional<Picture> decode_png(std::span<const uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // The close stands before the && so that it runs even after a failed write. It also reports data
  // that ends too early.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The loader owns this pixbuf, so the pixels are copied before the loader is released below.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Picture> picture;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    Picture p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    p.rgba.reserve(static_cast<size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        // Rows may be padded: with 3 channels, a width of 5 and a stride of 16, pixel (2, 1)
        // starts at 16 + 6 = 22, not at 21.
        const guchar* px = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
        // An image without an alpha channel becomes fully opaque.
        p.rgba.insert(p.rgba.end(), {px[0], px[1], px[2], channels == 4 ? px[3] : guchar{255}});
      }
    picture = std::move(p);
  }
  g_object_unref(loader);
  return picture;
}

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The object path AppIndicator exports an item of this id at: its id with
// every byte outside [A-Za-z0-9_] made '_'.
std::string item_path(std::string_view id) {
  // An id of "my-app.1" gives "/org/ayatana/NotificationItem/my_app_1". The filter compares whole
  // paths, so any difference from the exported one would let the clicks pass by unnoticed.
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += (g_ascii_isalnum(c) || c == '_') ? c : '_';
  return path;
}

// Takes the item's Activate calls off the session connection. The filter
// runs on GDBus's own thread, and may still run once removed: what it reads
// is its own, freed by GDBus when no run can come. The answer and the click
// are handled on the main loop.
class ActivateFilter {
 public:
  ActivateFilter(std::string path, std::function<void()> on_click) {
    // This is the connection shared by the whole process, so the filter sees calls to other
    // objects on it as well. Without a session bus the filter is simply not installed.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    auto* target = new Target{std::move(path), std::make_shared<std::function<void()>>(std::move(on_click))};
    id_ = g_dbus_connection_add_filter(bus_, &ActivateFilter::filter, target,
                                       [](gpointer t) { delete static_cast<Target*>(t); });
  }
  ~ActivateFilter() {
    if (!bus_) return;
    g_dbus_connection_remove_filter(bus_, id_);
    g_object_unref(bus_);
  }
  ActivateFilter(const ActivateFilter&) = delete;
  ActivateFilter& operator=(const ActivateFilter&) = delete;

 private:
  struct Target {
    std::string path;
    std::shared_ptr<std::function<void()>> on_click;
  };
  struct Call {
    GDBusConnection* bus;
    GDBusMessage* message;
    // Shared with the filter's target, because a call already queued for the main loop can outlive
    // the filter; its click still runs then.
    std::shared_ptr<std::function<void()>> on_click;
  };

  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto* target = static_cast<const Target*>(data);
    const char* path = g_dbus_message_get_path(message);
    // Everything but an incoming Activate call for this very item is returned unchanged, and GDBus
    // goes on handling it.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 || !path || target->path != path)
      return message;
    // Taken: the message passes to the main loop, which answers and frees it.
    auto* call = new Call{G_DBUS_CONNECTION(g_object_ref(bus)), message, target->on_click};
    // The null context is the main loop's default one. The last function releases the call after
    // answer has run, and also if the loop drops it without running it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &ActivateFilter::answer, call, [](gpointer c) {
      auto* done = static_cast<Call*>(c);
      g_object_unref(done->message);
      g_object_unref(done->bus);
      delete done;
    });
    // Null tells GDBus that the message is consumed: no other handler sees it, so the reply has to
    // come from answer.
    return nullptr;
  }

  static gboolean answer(gpointer data) {
    auto* call = static_cast<Call*>(data);
    // A caller that expects a reply would otherwise wait for its own timeout. The reply goes out
    // before the click is handled, so slow work in on_click does not hold up the host.
    if (!(g_dbus_message_get_flags(call->message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(call->message);
      g_dbus_connection_send_message(call->bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    if (*call->on_click) (*call->on_click)();
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
};

class Indicator final : public StatusIcon {
 public:
  Indicator(AppIndicator* indicator, std::map<std::string, GtkWidget*, std::less<>> items,
            std::function<void(std::string_view)> on_item, std::unique_ptr<ActivateFilter> left_click)
      : indicator_(indicator), items_(std::move(items)), on_item_(std::move(on_item)), left_click_(std::move(left_click)) {}

  // The icon lives until the process ends.
  ~Indicator() override = default;

  void set_image(std::string_view name) override {
    // A string_view need not end in a NUL, which the C function requires.
    std::string n(name);
    app_indicator_set_icon_full(indicator_, n.c_str(), n.c_str());
  }
  void set_title(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  void set_label(std::string_view item_id, const std::string& text) override {
    // An unknown id is ignored. Separators are not in the map, so they cannot be relabelled.
    if (auto it = items_.find(item_id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }

  // Hooks up each entry with this object's address as the signal's data, so the object must stay
  // where it is while the widgets can still fire. make_status_icon therefore calls it once the
  // object is on the heap.
  void connect() {
    for (auto& [id, widget] : items_) {
      // The widget gets its own copy of the id and frees it when it is destroyed, so the handler
      // does not depend on the map's strings.
      g_object_set_data_full(G_OBJECT(widget), "kr-id", g_strdup(id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kr-id"));
                         auto* me = static_cast<Indicator*>(self);
                         if (id && me->on_item_) me->on_item_(id);
                       }),
                       this);
    }
  }

 private:
  AppIndicator* indicator_;
  // The transparent comparison lets set_label look up a string_view without building a string
  // first.
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_item_;
  std::unique_ptr<ActivateFilter> left_click_;
};

}  // namespace

AppResult<std::unique_ptr<StatusIcon>> make_status_icon(StatusIconSpec spec) {
  // The tray host reads the images from its own process: a relative folder
  // would name a folder of its current one.
  if (!spec.image_dir.empty() && spec.image_dir.front() != '/') {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(spec.image_dir, ec).string();
    if (ec) return std::unexpected(AppError::os(ec).context("finding the folder of the tray images " + spec.image_dir));
    spec.image_dir = std::move(absolute);
  }
  if (auto ec = make_private_dir(spec.image_dir))
    return std::unexpected(AppError::os(ec).context("making the folder of the tray images " + spec.image_dir));
  for (const NamedImage& image : spec.images) {
    // Decoded only as a check, and the picture is dropped. A bad image is treated as a programming
    // error, unlike a failed write, which is returned to the caller.
    if (!decode_png(image.png)) fatal("tray icons are valid PNGs");
    const std::string path = spec.image_dir + "/" + image.name + ".png";
    if (auto ec = write_private_file(path, image.png))
      return std::unexpected(AppError::os(ec).context("writing the tray image " + path));
  }

  // Before the item is exported, so that no host's first click is missed.
  std::unique_ptr<ActivateFilter> left_click;
  // The filter must get the same id as the indicator below, since both derive the object path from
  // it.
  if (spec.on_left_click) left_click = std::make_unique<ActivateFilter>(item_path(spec.id), std::move(spec.on_left_click));

  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*, std::less<>> items;
  for (const MenuEntry& entry : spec.menu) {
    // An entry with an empty id is a separator, and its label is not used.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Ids need to be unique: emplace keeps the first widget of an id, and a second one would be
    // shown but never connected.
    if (!entry.id.empty()) items.emplace(entry.id, item);
  }
  // GTK widgets start out hidden, so the entries have to be shown explicitly.
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.image.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        spec.image_dir.c_str());
  if (!indicator) return std::unexpected(AppError("the desktop refused the tray icon"));
  app_indicator_set_icon_full(indicator, spec.image.c_str(), spec.image.c_str());
  app_indicator_set_title(indicator, spec.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Lets the host's secondary click, usually the middle button, trigger this entry. When no entry
  // has the id, that click is left without a target.
  if (auto it = items.find(spec.activate_item); it != items.end())
    app_indicator_set_secondary_activate_target(indicator, it->second);
  // A new indicator is passive, which hosts normally hide. Activating it last means that the
  // title, image and menu are in place when it appears.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto icon = std::make_unique<Indicator>(indicator, std::move(items), std::move(spec.on_item), std::move(left_click));
  icon->connect();
  return icon;
}

}  // namespace kr::platform::tray
