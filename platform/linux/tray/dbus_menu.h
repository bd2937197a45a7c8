// A flat menu exported on a D-Bus connection as com.canonical.dbusmenu, the menu protocol that
// StatusNotifierItem hosts read. Item ids are 1..N in menu order; 0 is the root. The menu does
// not change once exported, so its layout has one revision. Calls arrive in the main context
// that was the thread's default at export.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform::shell::sni {

struct MenuEntry {
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// A dbusmenu label shows `text` as it is: an underscore there marks an access key, so each one
// is doubled.
std::string dbusmenu_label(std::string_view text);

class DbusMenu {
 public:
  // Called with the entry's index after the click's reply is sent; never for a separator or a
  // disabled entry.
  using OnClicked = std::function<void(std::size_t index)>;

  static Result<std::unique_ptr<DbusMenu>, std::string> export_on(GDBusConnection* bus,
                                                                  std::string path,
                                                                  std::vector<MenuEntry> entries,
                                                                  OnClicked on_clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& path() const { return path_; }

  // For the method table; not for callers.
  void handle_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* property(std::string_view name) const;

 private:
  DbusMenu(GDBusConnection* bus, std::string path, std::vector<MenuEntry> entries,
           OnClicked on_clicked);

  // `names`: the property names asked for (an "as"); null or empty asks for all.
  bool known(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= entries_.size(); }
  GVariant* item_properties(gint32 id, GVariant* names) const;
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const;
  // Whether the event is a click that runs the handler.
  bool is_click(gint32 id, std::string_view event) const;

  GDBusConnection* bus_;
  std::string path_;
  std::vector<MenuEntry> entries_;
  OnClicked on_clicked_;
  guint registration_ = 0;
};

}  // namespace talvero::platform::shell::sni
