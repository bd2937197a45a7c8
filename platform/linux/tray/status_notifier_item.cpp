/*
 * Puts an icon in the desktop's tray by exporting an item and its menu on the bus and announcing
 * them to the tray's watcher. `start` exports the menu, then the item, then requests a bus name;
 * acquiring the name starts a watch for the watcher, and each appearance of the watcher sends a
 * registration call. `attempt_` ties replies to the latest state, so late ones are dropped.
 * Property reads are answered from `config_`, and clicks go to `handlers_` after the reply.
 */
#include "status_notifier_item.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <utility>

#include "dbus_object.h"

namespace talvero::platform::shell::sni {

namespace {

// The types declared here must agree with the values `property` returns and with the formats
// `handle_call` unpacks.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// One registration call in flight; the item may be gone when its reply comes (then the call
// was cancelled).
struct RegisterCall {
  // A plain pointer that keeps nothing alive; `on_register_done` follows it only when the call was
  // not cancelled.
  StatusNotifierItem* item;
  // The value of `attempt_` when the call was sent.
  unsigned attempt;
};

// Runs once for each registration call and frees its record in every case. A cancelled call means
// the item may be destroyed, so `item` is not touched then. On success `error` is null, which does
// not match, and the reply is passed on.
void on_register_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RegisterCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    call->item->on_register_reply(call->attempt, reply, error);
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  delete call;
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A missing icon, or one whose data does not fit its size, becomes an empty list rather than an
// error.
GVariant* icon_pixmaps(const std::optional<Image>& icon) {
  if (!icon) return empty_pixmaps();
  std::vector<std::uint8_t> pixels = argb32_pixels(*icon);
  if (pixels.empty()) return empty_pixmaps();
  // GLib copies the bytes, so `pixels` may go when this function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(icon->width),
                                   static_cast<gint32>(icon->height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

}  // namespace

// Moves alpha to the front of each pixel: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
// Working on bytes gives the same order on any machine.
std::vector<std::uint8_t> argb32_pixels(const Image& image) {
  // Widened before multiplying, so the product is computed in size_t.
  const std::size_t count = std::size_t{image.width} * image.height;
  // The loop reads 4 bytes per pixel, so the buffer must be exactly that long: a 2 by 2 image
  // needs 16 bytes. Anything else gives an empty result.
  if (count == 0 || image.rgba.size() != 4 * count) return {};
  std::vector<std::uint8_t> out(4 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &image.rgba[4 * i];
    out[4 * i] = p[3];
    out[4 * i + 1] = p[0];
    out[4 * i + 2] = p[1];
    out[4 * i + 3] = p[2];
  }
  return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, ItemConfig config,
                                       ItemHandlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      config_(std::move(config)),
      handlers_(std::move(handlers)),
      cancellable_(g_cancellable_new()) {
  // Shared by all items of the process, so each gets its own name: the second one in process 4242
  // is "org.kde.StatusNotifierItem-4242-2".
  static std::atomic<unsigned> count{0};
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

Result<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::start(
    GDBusConnection* bus, ItemConfig config, ItemHandlers handlers) {
  // Created before anything is exported, because the registrations and callbacks below hold its
  // raw address.
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(bus, std::move(config), std::move(handlers)));
  // Exported before the item, so the path in the item's Menu property already answers when a host
  // reads it.
  auto menu =
      DbusMenu::export_on(bus, kMenuPath, item->config_.menu, item->handlers_.on_menu_click);
  if (!menu) return err(std::move(menu.error()));
  item->menu_ = std::move(*menu);

  static GDBusInterfaceInfo* const info = parse_interface(kIntrospection);
  auto id = export_object(bus, kItemPath, info, item.get());
  // An early return destroys the half-started item; its destructor skips the steps whose ids are
  // still 0.
  if (!id) return err("the tray item could not be exported: " + id.error());
  item->registration_ = *id;
  // The watcher is asked only once the item's name is ours: it shows the item under that name.
  item->name_owner_ = g_bus_own_name_on_connection(
      bus, item->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->on_name_acquired();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->on_name_lost();
      },
      item.get(), nullptr);
  return item;
}

// Cancelling comes first, so that a registration reply still on its way leaves this object alone.
// The watch, the name and the exported object also hold its address and go next, while `bus_` is
// still referenced.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancellable_);
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_ != 0) g_bus_unown_name(name_owner_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  menu_.reset();
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

void StatusNotifierItem::on_name_acquired() {
  // The name can be acquired again after a loss; the first watch is kept rather than doubled.
  if (watcher_watch_ != 0) return;
  // The watch reports the present state first and then each change, so a tray that starts later or
  // restarts also gets the item.
  watcher_watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->on_watcher_appeared(owner);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->on_watcher_vanished();
      },
      this, nullptr);
}

void StatusNotifierItem::on_name_lost() {
  // The bus went away; the watcher's records of the item went with it.
  ++attempt_;
  set_registered(false);
}

// The call goes to `owner`, the instance that appeared, rather than to whoever holds the
// well-known name later. If attempt 1 is pending when the watcher vanishes and returns, `attempt_`
// is 3 and the reply to 1 is ignored.
void StatusNotifierItem::on_watcher_appeared(const char* owner) {
  ++attempt_;
  g_dbus_connection_call(bus_, owner, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_register_done,
                         new RegisterCall{this, attempt_});
}

void StatusNotifierItem::on_watcher_vanished() {
  ++attempt_;
  set_registered(false);
}

// The reply carries nothing that is used: the absence of an error is what counts as registered.
void StatusNotifierItem::on_register_reply(unsigned attempt, GVariant*, GError* error) {
  if (attempt != attempt_) return;
  if (error) {
    std::fprintf(stderr, "[shell] the tray host refused the icon: %s\n", error->message);
  }
  set_registered(error == nullptr);
}

void StatusNotifierItem::set_registered(bool registered) {
  // The handler hears changes only: a watcher that vanishes after refusing the item causes no
  // second report.
  if (registered == registered_) return;
  registered_ = registered;
  if (handlers_.on_registration) handlers_.on_registration(registered);
}

// Returns new floating values for GDBus to take over, or null for a name it does not know.
GVariant* StatusNotifierItem::property(std::string_view name) const {
  auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return text(config_.id);
  if (name == "Title") return text(config_.title);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return icon_pixmaps(config_.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    // The title is the third field, after the icon's name and pixels.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), config_.title.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(config_.item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Three methods map to an activation. Scroll is accepted without effect, and any other name gets
// an error.
void StatusNotifierItem::handle_call(const char* method_name, GVariant* params,
                                     GDBusMethodInvocation* invocation) {
  std::string_view method(method_name);
  std::optional<Activation> activation;
  if (method == "Activate") activation = Activation::kPrimary;
  if (method == "SecondaryActivate") activation = Activation::kSecondary;
  if (method == "ContextMenu") activation = Activation::kContextMenu;
  if (!activation && method != "Scroll") {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method_name);
    return;
  }
  gint32 x = 0, y = 0;
  // Read before the reply, which gives up the invocation that holds `params`. Scroll is left out
  // because its arguments are a number and a string, which "(ii)" does not fit.
  if (activation) g_variant_get(params, "(ii)", &x, &y);
  // The reply first: a handler may end the program.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (activation && handlers_.on_activate) handlers_.on_activate(*activation, x, y);
}

}  // namespace talvero::platform::shell::sni
