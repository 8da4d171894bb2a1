#include "platform/tray/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <utility>

#include "common/error.h"
#include "platform/private_file.h"

namespace kr::platform::tray {

std::optional<Picture> decode_png(std::span<const uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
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
        const guchar* px = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
        p.rgba.insert(p.rgba.end(), {px[0], px[1], px[2], channels == 4 ? px[3] : guchar{255}});
      }
    picture = std::move(p);
  }
  g_object_unref(loader);
  return picture;
}

namespace {

class Indicator final : public StatusIcon {
 public:
  Indicator(AppIndicator* indicator, std::map<std::string, GtkWidget*, std::less<>> items,
            std::function<void(std::string_view)> on_item)
      : indicator_(indicator), items_(std::move(items)), on_item_(std::move(on_item)) {}

  // The icon lives until the process ends.
  ~Indicator() override = default;

  void set_image(std::string_view name) override {
    std::string n(name);
    app_indicator_set_icon_full(indicator_, n.c_str(), n.c_str());
  }
  void set_title(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  void set_label(std::string_view item_id, const std::string& text) override {
    if (auto it = items_.find(item_id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }

  void connect() {
    for (auto& [id, widget] : items_) {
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
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_item_;
};

}  // namespace

AppResult<std::unique_ptr<StatusIcon>> make_status_icon(StatusIconSpec spec) {
  if (auto ec = make_private_dir(spec.image_dir))
    return std::unexpected(AppError::os(ec).context("making the folder of the tray images " + spec.image_dir));
  for (const NamedImage& image : spec.images) {
    if (!decode_png(image.png)) fatal("tray icons are valid PNGs");
    const std::string path = spec.image_dir + "/" + image.name + ".png";
    if (auto ec = write_private_file(path, image.png))
      return std::unexpected(AppError::os(ec).context("writing the tray image " + path));
  }

  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*, std::less<>> items;
  for (const MenuEntry& entry : spec.menu) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (!entry.id.empty()) items.emplace(entry.id, item);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.image.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        spec.image_dir.c_str());
  if (!indicator) return std::unexpected(AppError("the desktop refused the tray icon"));
  app_indicator_set_icon_full(indicator, spec.image.c_str(), spec.image.c_str());
  app_indicator_set_title(indicator, spec.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (auto it = items.find(spec.activate_item); it != items.end())
    app_indicator_set_secondary_activate_target(indicator, it->second);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto icon = std::make_unique<Indicator>(indicator, std::move(items), std::move(spec.on_item));
  icon->connect();
  return icon;
}

}  // namespace kr::platform::tray
