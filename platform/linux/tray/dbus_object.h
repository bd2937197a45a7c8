// Exports one C++ object as one D-Bus interface: its `handle_call(method, params, invocation)`
// answers the calls and its `property(name)` the property reads.
#pragma once

#include <gio/gio.h>

#include <string>

#include "talvero/common/result.h"

namespace talvero::platform::shell::sni {

// The one interface described by `xml`; parsed once per interface, kept to the end.
inline GDBusInterfaceInfo* parse_interface(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return info;
}

// The registration's id; `object` must outlive it.
template <typename T>
Result<guint, std::string> export_object(GDBusConnection* bus, const char* path,
                                         GDBusInterfaceInfo* info, T* object) {
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* params, GDBusMethodInvocation* invocation,
         gpointer data) { static_cast<T*>(data)->handle_call(method, params, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         gpointer data) -> GVariant* { return static_cast<const T*>(data)->property(name); },
      nullptr,
      {}};
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(bus, path, info, &vtable, object, nullptr, &error);
  if (id == 0) {
    std::string why = error->message;
    g_error_free(error);
    return err(std::move(why));
  }
  return id;
}

}  // namespace talvero::platform::shell::sni
