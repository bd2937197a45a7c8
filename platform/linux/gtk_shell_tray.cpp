// The GTK shell's notification-area icon: a StatusNotifierItem with the tray's menu on the
// session bus. Menu clicks and the host's clicks on the icon reach the shell's host on the loop.
// Until a tray host registers the item the tray counts as not connected (closing the main window
// then minimises it); a host that starts later gets the item when it appears on the bus.
#include <cstdio>

#include "gtk_shell_internal.h"

namespace talvero::platform::shell::gtk {

namespace {

constexpr guint kHostWaitSeconds = 2;

// The host activates the item on a released button: left, middle, or right for the menu.
TrayIconEvent click_of(sni::Activation activation) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::kClick;
  e.state = ButtonState::kUp;
  switch (activation) {
    case sni::Activation::kPrimary:
      e.button = MouseButton::kLeft;
      break;
    case sni::Activation::kSecondary:
      e.button = MouseButton::kMiddle;
      break;
    case sni::Activation::kContextMenu:
      e.button = MouseButton::kRight;
      break;
  }
  return e;
}

void report_missing_host() { std::fprintf(stderr, "[shell] tray host not available\n"); }

gboolean on_host_wait_over(gpointer data) {
  auto& s = *static_cast<ShellState*>(data);
  s.tray_wait_source = 0;
  if (!s.tray_connected) report_missing_host();
  return G_SOURCE_REMOVE;
}

}  // namespace

ShellStatus create_tray(ShellState& s, const TrayConfig& tray) {
  if (s.tray_created) return err(ShellError{"a tray icon exists already"});
  s.tray_created = true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    // No session bus, so no tray host will ever come; the program runs without the icon.
    report_missing_host();
    return Unit{};
  }

  sni::ItemConfig item;
  item.id = tray.id.empty() ? "talvero" : tray.id;
  item.title = tray.tooltip;
  item.icon = tray.icon;
  item.item_is_menu = tray.menu_on_left_click;
  std::vector<std::string> ids;
  for (const MenuItem& m : tray.menu) {
    item.menu.push_back(sni::MenuEntry{m.text, m.enabled, m.separator});
    ids.push_back(m.id);
  }
  sni::ItemHandlers handlers;
  handlers.on_menu_click = [&s, ids = std::move(ids)](std::size_t index) {
    if (BackendHost* host = s.host) host->tray_menu_event(ids[index]);
  };
  handlers.on_activate = [&s](sni::Activation activation, int, int) {
    if (BackendHost* host = s.host) host->tray_icon_event(click_of(activation));
  };
  handlers.on_registration = [&s](bool registered) { s.tray_connected = registered; };
  auto started = sni::StatusNotifierItem::start(bus, std::move(item), std::move(handlers));
  g_object_unref(bus);
  if (!started) return err(ShellError{started.error()});
  s.tray_item = std::move(*started);
  s.tray_wait_source = g_timeout_add_seconds(kHostWaitSeconds, on_host_wait_over, &s);
  return Unit{};
}

void destroy_tray(ShellState& s) {
  if (s.tray_wait_source != 0) g_source_remove(s.tray_wait_source);
  s.tray_wait_source = 0;
  s.tray_item.reset();
  s.tray_connected = false;
}

}  // namespace talvero::platform::shell::gtk
