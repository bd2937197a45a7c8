// The GTK shell's notification-area icon: a StatusNotifierItem with the tray's menu on the
// session bus. Menu clicks and the host's clicks on the icon reach the shell's host on the loop;
// a host that asks the item for its own menu gets the same menu as a GTK popup. Until a tray host
// registers the item the tray counts as not connected (closing the main window then minimises
// it); a host that starts later gets the item when it appears on the bus.
#include <algorithm>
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

struct PopupEntry {
  ShellState* shell;
  std::string id;
};

void on_popup_item(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<PopupEntry*>(data);
  if (BackendHost* host = entry->shell->host) host->tray_menu_event(entry->id);
}

void free_popup_entry(gpointer data, GClosure*) { delete static_cast<PopupEntry*>(data); }

GtkWidget* make_popup_menu(ShellState& s, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_popup_item),
                            new PopupEntry{&s, item.id}, free_popup_entry, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return GTK_WIDGET(g_object_ref_sink(menu));
}

// At the host's screen position (physical pixels) of the click.
void popup_menu(ShellState& s, int x, int y) {
  if (!s.tray_menu) return;
  GdkWindow* root = gdk_get_default_root_window();
  int scale = std::max(1, gdk_window_get_scale_factor(root));
  GdkRectangle at{x / scale, y / scale, 1, 1};
  // The host's click is not a GDK event here; the menu's grab needs one to start from.
  GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
  click->button.window = GDK_WINDOW(g_object_ref(root));
  click->button.time = GDK_CURRENT_TIME;
  click->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(
      click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
  gtk_menu_popup_at_rect(GTK_MENU(s.tray_menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, click);
  gdk_event_free(click);
}

void report_missing_host() { std::fprintf(stderr, "[shell] tray host not available\n"); }

gboolean on_host_wait_over(gpointer data) {
  auto& s = *static_cast<ShellState*>(data);
  s.tray_wait_source = 0;
  if (!s.tray_connected) report_missing_host();
  return G_SOURCE_REMOVE;
}

// The icon's item on the bus, once the bus is there.
void start_item(ShellState& s, GDBusConnection* bus, const TrayConfig& tray) {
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
  handlers.on_activate = [&s](sni::Activation activation, int x, int y) {
    if (activation == sni::Activation::kContextMenu) popup_menu(s, x, y);
    if (BackendHost* host = s.host) host->tray_icon_event(click_of(activation));
  };
  handlers.on_registration = [&s](bool registered) { s.tray_connected = registered; };
  auto started = sni::StatusNotifierItem::start(bus, std::move(item), std::move(handlers));
  if (!started) {
    if (BackendHost* host = s.host) host->tray_setup_failed(ShellError{started.error()});
    return;
  }
  s.tray_item = std::move(*started);
  s.tray_menu = make_popup_menu(s, tray.menu);
  s.tray_wait_source = g_timeout_add_seconds(kHostWaitSeconds, on_host_wait_over, &s);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<TrayBusWait> wait(static_cast<TrayBusWait*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  ShellState* s = wait->shell;
  if (s == nullptr) {  // the shell ended meanwhile
    if (bus) g_object_unref(bus);
    return;
  }
  s->tray_bus_wait = nullptr;
  g_clear_object(&s->tray_bus_cancel);
  if (!bus) {
    // No session bus, so no tray host will ever come; the program runs without the icon.
    report_missing_host();
    return;
  }
  start_item(*s, bus, wait->tray);
  g_object_unref(bus);
}

}  // namespace

// The bus is reached off the loop: without a session bus GLib tries to launch one, which took
// 100 to 350 ms of the start, before any window could draw.
ShellStatus create_tray(ShellState& s, const TrayConfig& tray) {
  if (s.tray_created) return err(ShellError{"a tray icon exists already"});
  s.tray_created = true;
  s.tray_bus_wait = new TrayBusWait{&s, tray};
  s.tray_bus_cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, s.tray_bus_cancel, on_bus, s.tray_bus_wait);
  return Unit{};
}

void destroy_tray(ShellState& s) {
  if (s.tray_bus_wait != nullptr) {
    s.tray_bus_wait->shell = nullptr;
    g_cancellable_cancel(s.tray_bus_cancel);
    s.tray_bus_wait = nullptr;
  }
  g_clear_object(&s.tray_bus_cancel);
  if (s.tray_wait_source != 0) g_source_remove(s.tray_wait_source);
  s.tray_wait_source = 0;
  s.tray_item.reset();
  if (s.tray_menu) {
    gtk_widget_destroy(s.tray_menu);
    g_object_unref(s.tray_menu);
  }
  s.tray_menu = nullptr;
  s.tray_connected = false;
}

}  // namespace talvero::platform::shell::gtk
