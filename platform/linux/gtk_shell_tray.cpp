// The GTK shell's notification-area icon: a StatusNotifierItem on the session bus
// (libayatana-appindicator3) with the tray's menu. AppIndicator offers no left click, so the
// icon's own events never come; the menu holds everything the icon would do. A tray host that
// starts after the program (a desktop's panel still loading) gets the icon when it appears.
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "gtk_shell_internal.h"

namespace talvero::platform::shell::gtk {

namespace {

constexpr guint kHostWaitSeconds = 2;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct MenuEntry {
  ShellState* shell;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<MenuEntry*>(data);
  if (BackendHost* host = entry->shell->host) host->tray_menu_event(entry->id);
}

void free_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

void on_connection(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<ShellState*>(data)->tray_connected = connected != FALSE;
}

gboolean report_missing_host(gpointer data) {
  if (!static_cast<ShellState*>(data)->tray_connected) {
    std::fprintf(stderr, "[shell] tray host not available\n");
  }
  return G_SOURCE_REMOVE;
}

// The icon as a PNG in a private folder, which the indicator names to the tray host.
std::optional<std::filesystem::path> write_icon(const Image& icon, const std::string& name) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != 4ull * icon.width * icon.height) {
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime && *runtime ? runtime : "/tmp";
  std::string folder = (base / "talvero-tray-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  std::filesystem::path file = std::filesystem::path(folder) / (name + ".png");
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return std::filesystem::path(folder);
}

// Whether a tray host (a StatusNotifierWatcher) is on the session bus. Without one the indicator
// would fall back to an XEmbed icon that no one shows (and that crashed here).
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present != FALSE;
}

ShellStatus make_indicator(ShellState& s, const TrayConfig& tray) {
  std::string id = tray.id.empty() ? "talvero" : tray.id;
  const std::string icon_name = "talvero-tray";
  auto* indicator = app_indicator_new(id.c_str(), "application-x-executable",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return err(ShellError{"the tray icon could not be created"});
  s.indicator = indicator;
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection), &s);
  if (tray.icon) {
    if (auto folder = write_icon(*tray.icon, icon_name)) {
      s.tray_icon_dir = folder->string();
      app_indicator_set_icon_theme_path(indicator, folder->c_str());
      app_indicator_set_icon_full(indicator, icon_name.c_str(), tray.tooltip.c_str());
    }
  }
  app_indicator_set_title(indicator, tray.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : tray.menu) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item), new MenuEntry{&s, item.id},
                            free_entry, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_timeout_add_seconds(kHostWaitSeconds, report_missing_host, &s);
  return Unit{};
}

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& s = *static_cast<ShellState*>(data);
  if (s.indicator || !s.pending_tray) return;
  TrayConfig tray = std::move(*s.pending_tray);
  s.pending_tray.reset();
  if (auto made = make_indicator(s, tray); !made) {
    std::fprintf(stderr, "[shell] tray icon failed: %s\n", made.error().message.c_str());
  }
}

}  // namespace

ShellStatus create_tray(ShellState& s, const TrayConfig& tray) {
  if (s.indicator || s.pending_tray) return err(ShellError{"a tray icon exists already"});
  if (tray_host_present()) return make_indicator(s, tray);
  // Until a host appears, closing the main window minimises it.
  std::fprintf(stderr, "[shell] tray host not available\n");
  s.pending_tray = tray;
  s.tray_host_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       on_host_appeared, nullptr, &s, nullptr);
  return Unit{};
}

void destroy_tray(ShellState& s) {
  if (s.tray_host_watch) g_bus_unwatch_name(s.tray_host_watch);
  s.tray_host_watch = 0;
  s.pending_tray.reset();
  if (s.indicator) g_object_unref(s.indicator);
  s.indicator = nullptr;
  if (!s.tray_icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.tray_icon_dir, ec);
  }
}

}  // namespace talvero::platform::shell::gtk
