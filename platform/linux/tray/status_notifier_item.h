// The program's icon in the notification area as a StatusNotifierItem on a D-Bus connection:
// the item with its icon, title and menu (a DbusMenu), a bus name of its own, and its
// registration with the desktop's StatusNotifierWatcher, made again whenever a watcher appears
// (a panel that starts late or restarts). Nothing of it changes once started. Calls and
// handlers run in the main context that was the thread's default at start.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_menu.h"
#include "talvero/common/result.h"
#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell::sni {

struct ItemConfig {
  std::string id;
  std::string title;  // also the tooltip
  std::optional<Image> icon;
  bool item_is_menu = false;  // whether the host opens the menu on a left click
  std::vector<MenuEntry> menu;
};

// What the host asks of the item: a left click, a middle click, the item's own menu.
enum class Activation { kPrimary, kSecondary, kContextMenu };

struct ItemHandlers {
  DbusMenu::OnClicked on_menu_click;
  std::function<void(Activation, int x, int y)> on_activate;
  // Whether a watcher holds the item's registration; called on each change.
  std::function<void(bool registered)> on_registration;
};

// The icon's pixels as the item's IconPixmap carries them: ARGB32 in network byte order. Empty
// when the image's size and its pixels disagree.
std::vector<std::uint8_t> argb32_pixels(const Image& image);

class StatusNotifierItem {
 public:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  static Result<std::unique_ptr<StatusNotifierItem>, std::string> start(GDBusConnection* bus,
                                                                        ItemConfig config,
                                                                        ItemHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& bus_name() const { return bus_name_; }
  bool registered() const { return registered_; }

  // For the bus callbacks; not for callers.
  void handle_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* property(std::string_view name) const;
  void on_name_acquired();
  void on_name_lost();
  void on_watcher_appeared(const char* owner);
  void on_watcher_vanished();
  void on_register_reply(unsigned attempt, GVariant* reply, GError* error);

 private:
  StatusNotifierItem(GDBusConnection* bus, ItemConfig config, ItemHandlers handlers);
  void set_registered(bool registered);

  GDBusConnection* bus_;
  ItemConfig config_;
  ItemHandlers handlers_;
  std::string bus_name_;
  std::unique_ptr<DbusMenu> menu_;
  GCancellable* cancellable_;
  guint registration_ = 0;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  unsigned attempt_ = 0;  // the current registration; replies to earlier ones are stale
  bool registered_ = false;
};

}  // namespace talvero::platform::shell::sni
