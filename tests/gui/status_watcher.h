// A StatusNotifierWatcher of the test's own on the session bus: the part of
// a desktop's tray host that tray icons register with. It runs its own main
// loop on a thread; the test reads the registered items and drives an item's
// menu over D-Bus, as a panel does.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kr::test {

class StatusWatcher {
 public:
  StatusWatcher() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, false);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      // The test's own bus of the moment, not the process's shared one.
      bus_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&StatusWatcher::on_call, &StatusWatcher::on_get, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
      }
      g_main_loop_run(loop_);
      if (owner_) g_bus_unown_name(owner_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StatusWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The bus name and object path of the first registered item.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (its bus name is the sender)
      // or its bus name (the path is the protocol's default).
      std::string s = service;
      std::pair<std::string, std::string> item =
          s.starts_with("/") ? std::pair{std::string(sender), s} : std::pair{s, std::string("/StatusNotifierItem")};
      {
        std::lock_guard lock(self->mu_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(true);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& [name, path] : self->items_) g_variant_builder_add(&b, "s", (name + path).c_str());
    return g_variant_builder_end(&b);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace kr::test
