/*
 * Answers the menu protocol's calls from a list of entries that stays fixed after construction.
 * `export_on` creates the object and registers it, after which GDBus sends method calls to
 * `handle_call` and property reads to `property`. `handle_call` tests ids with `known` before
 * using them, because `item_properties` and `is_click` index `entries_` at id - 1 without a check.
 * Each call gets exactly one reply, and clicks reach the handler only after it.
 */
#include "dbus_menu.h"

#include <string_view>
#include <utility>

#include "dbus_object.h"

namespace talvero::platform::shell::sni {

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr guint32 kRevision = 1;

// GDBus rejects calls whose arguments do not fit these signatures, so the formats `handle_call`
// unpacks with must change together with them.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// Whether `name` is among the asked-for property names; none asked for means all.
bool wanted(GVariant* names, const char* name) {
  // GetProperty passes null here to see all properties of an item.
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const char* n = nullptr;
  while (g_variant_iter_next(&it, "&s", &n)) {
    if (std::string_view(n) == name) return true;
  }
  return false;
}

// Replying uses up the invocation, so a caller must return without answering again.
void return_unknown(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

// "my_file" becomes "my__file". Going byte by byte is fine for UTF-8, where an underscore's byte
// never occurs inside a longer character.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Takes its own reference to the connection, which the destructor needs for unregistering and then
// gives back.
DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, std::vector<MenuEntry> entries,
                   OnClicked on_clicked)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      path_(std::move(path)),
      entries_(std::move(entries)),
      on_clicked_(std::move(on_clicked)) {}

Result<std::unique_ptr<DbusMenu>, std::string> DbusMenu::export_on(GDBusConnection* bus,
                                                                   std::string path,
                                                                   std::vector<MenuEntry> entries,
                                                                   OnClicked on_clicked) {
  // The object comes first because the registration holds its raw address. Moving the unique_ptr
  // to the caller leaves that address unchanged.
  std::unique_ptr<DbusMenu> menu(
      new DbusMenu(bus, std::move(path), std::move(entries), std::move(on_clicked)));
  static GDBusInterfaceInfo* const info = parse_interface(kIntrospection);
  auto id = export_object(bus, menu->path_.c_str(), info, menu.get());
  // `registration_` is still 0 here, so destroying the menu on this return does not try to
  // unregister it.
  if (!id) return err("the menu could not be exported: " + id.error());
  menu->registration_ = *id;
  return menu;
}

// Unregistering comes before the members go, since the registration points to this object.
DbusMenu::~DbusMenu() {
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

GVariant* DbusMenu::property(std::string_view name) const {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The id must be known. The result is a floating reference, which the container or reply it is put
// into takes over.
GVariant* DbusMenu::item_properties(gint32 id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      // The builder takes over the floating value.
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      // A value nobody takes is still floating: sinking it first makes it owned, so that the unref
      // frees it.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // The root has no entry of its own; this property tells the host that it has children.
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    // Ids start at 1 and entries at 0, so item 1 is `entries_[0]`.
    const MenuEntry& e = entries_[id - 1];
    if (e.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(dbusmenu_label(e.label).c_str()));
    }
    add("enabled", g_variant_new_boolean(e.enabled));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// `depth` counts the levels of children to include: 0 means none, a negative number no limit. With
// two entries, layout(0, 1) gives the root with children 1 and 2, each built at depth 0. Items
// other than the root have no children at any depth.
GVariant* DbusMenu::layout(gint32 id, gint32 depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; i <= entries_.size(); ++i) {
      // A negative depth is passed on unchanged, so it keeps its meaning of no limit.
      GVariant* child = layout(static_cast<gint32>(i), depth < 0 ? depth : depth - 1, names);
      g_variant_builder_add(&children, "v", child);
    }
  }
  // "@a{sv}" takes a finished value, while "av" takes the builder and ends it.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
}

bool DbusMenu::is_click(gint32 id, std::string_view event) const {
  // The root must be turned away before the lookup, where its index would be -1.
  if (event != "clicked" || id == 0) return false;
  const MenuEntry& e = entries_[id - 1];
  return !e.separator && e.enabled;
}

// Unpacks each method by its signature. Values fetched with "@" are owned and released here;
// strings fetched with "&s" are borrowed from `params`.
void DbusMenu::handle_call(const char* method_name, GVariant* params,
                           GDBusMethodInvocation* invocation) {
  std::string_view method(method_name);
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (known(parent)) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kRevision, layout(parent, depth, names)));
    } else {
      return_unknown(invocation, parent);
    }
    // Released only now, because `layout` reads the names while the reply is built.
    g_variant_unref(names);
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&it, "i", &id)) {
      // Unknown ids are left out without an error: with three entries, asking for 1, 9 and 2
      // returns 1 and 2.
      if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known(id)) return return_unknown(invocation, id);
    GVariant* props = item_properties(id, nullptr);
    // Sinking makes `props` owned, so it can be released after the lookup; `value` carries a
    // reference of its own.
    GVariant* value = g_variant_lookup_value(g_variant_ref_sink(props), name, nullptr);
    g_variant_unref(props);
    // This also covers properties an item lacks, such as "label" on a separator.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on menu item %d", name, id);
      return;
    }
    // `value` is not floating, so the reply takes another reference and ours is still to be
    // released.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return return_unknown(invocation, id);
    // Decided before the reply: `event` points into `params`, which may go with the invocation
    // once it is answered.
    bool click = is_click(id, event);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click && on_clicked_) on_clicked_(static_cast<std::size_t>(id - 1));
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are gathered while the events are read and run after the reply, in the order they
    // came.
    std::vector<std::size_t> clicks;
    std::size_t count = 0, unknown = 0;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      ++count;
      if (!known(id)) {
        ++unknown;
        g_variant_builder_add(&errors, "i", id);
      } else if (is_click(id, event)) {
        clicks.push_back(static_cast<std::size_t>(id - 1));
      }
    }
    g_variant_iter_free(events);
    // The call fails only when every event names an unknown item. With three entries, events for 7
    // and 8 give an error, while 2 and 7 give a normal reply listing 7. An empty group succeeds.
    if (count > 0 && unknown == count) {
      // No reply consumes the builder on this path, so its contents are freed here.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item of the events");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (std::size_t index : clicks) {
      if (on_clicked_) on_clicked_(index);
    }
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return return_unknown(invocation, id);
    // The entries are fixed, so a host has nothing to fetch again before showing them.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    // No item ever needs an update, so the first array is empty; the second lists the unknown ids.
    // Unlike EventGroup, this replies normally even when all ids are unknown.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method_name);
  }
}

}  // namespace talvero::platform::shell::sni
