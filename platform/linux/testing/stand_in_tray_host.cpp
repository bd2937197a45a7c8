// stand_in_tray_host: the StatusNotifierWatcher a desktop's tray runs, reduced to what an item
// needs to register, on the session bus of its environment. Prints "ready" once it owns its
// name and "item <sender> <service>" for each registered item; runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <string_view>

namespace {

// GDBus checks incoming calls against these signatures, so the handler can unpack an item's
// registration as one string.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// Serves both methods: an item's registration is printed, a host's is only acknowledged.
void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // "&s" borrows the string from `params`, so it is not freed here.
    g_variant_get(params, "(&s)", &service);
    std::printf("item %s %s\n", sender, service);
    // Output to a pipe is held in a buffer, so a waiting test would not see the line without the
    // flush.
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Items are printed but not stored, so their list reads as empty even after registrations.
GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError**, gpointer) {
  std::string_view n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  // The first callback runs once the bus is connected, before the name is requested. The object is
  // therefore registered by the time "ready" is printed, and an item that waits for that line
  // finds it.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const char*, gpointer data) {
        // `data` is the parsed `info`, passed as user data below.
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher",
                                          static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vtable,
                                          nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      nullptr, info, nullptr);
  // The callbacks above run from this loop.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
