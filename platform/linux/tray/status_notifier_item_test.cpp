// The tray item and its menu on a private session bus (GLib's test bus, a real dbus-daemon):
// a host's calls come from a connection of their own, and a stand-in StatusNotifierWatcher
// on a third one comes and goes as a desktop's panel does.
#include "status_notifier_item.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbus_menu.h"

namespace talvero::platform::shell::sni {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each call opens a connection of its own with its own unique name, which a shared session
// connection would not give. MESSAGE_BUS_CONNECTION makes GLib say Hello to the daemon; without it
// the connection would have no unique name to be called under. The errors are dropped, so a
// failure shows only as null. The caller owns the reference.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Runs this thread's main context (where the item answers) until `done` or about five seconds.
template <typename F>
bool spin_until(F done) {
  // Monotonic time counts in microseconds. The condition is tested before the loop runs, so one
  // that already holds returns at once, and the short sleep keeps the non-blocking iterations from
  // taking a whole core.
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(500);
  }
  return true;
}

// For waits with no condition to poll, such as a reply that should change nothing. It always takes
// the full time: 100 ms is 100000 microseconds.
void spin_for(gint64 ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(500);
  }
}

// A call's reply as GVariant's text form, or "error: <message>".
struct Reply {
  // Set last, once the text is in place. The callback runs on the thread that polls it, so no lock
  // is needed.
  bool done = false;
  std::string text;
};

// The stand-in watcher: records each registration; refuses them when told to.
class Watcher {
 public:
  // The object is exported before the name is requested, so a client that sees the name appear can
  // call it at once. The name is granted only while the main loop runs, hence the wait for `owned`
  // in start_watcher.
  Watcher(const std::string& address, bool refuse) : refuse_(refuse) {
    bus_ = connect(address);
    // The interface description and the table of callbacks are the same for each watcher, so they
    // are built once and kept. The instance comes in as the user data, which is why the callback
    // takes `this` from there.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        </interface></node>)XML",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (self->refuse_) {
            // Counted apart from the items, so a test can tell a request that was refused from one
            // that never came.
            ++self->refused;
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "full");
            return;
          }
          // The & in the format borrows the string from the parameters; push_back makes the copy
          // that outlives the call.
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          self->items.push_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, StatusNotifierItem::kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<Watcher*>(data)->owned = true;
        },
        nullptr, this, nullptr);
  }
  ~Watcher() {
    // The name is given up while the connection can still carry the release. The item sees this as
    // its watcher vanishing.
    g_bus_unown_name(owner_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  std::vector<std::string> items;
  int refused = 0;
  bool owned = false;

 private:
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  bool refuse_;
};

// One daemon serves the whole suite, while each test gets fresh connections, so names and exported
// objects do not carry over from one test to the next. The program, the host and the watcher each
// have their own connection, and their callbacks all run on the test's thread when a test spins
// the loop.
class SniTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(test_bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(test_bus_);
    g_object_unref(test_bus_);
  }
  void SetUp() override {
    address_ = g_test_dbus_get_bus_address(test_bus_);
    bus_ = connect(address_);
    host_ = connect(address_);
    ASSERT_TRUE(bus_ && host_);
  }
  void TearDown() override {
    // The item and the menu are exported on bus_, so they end while the fixture still holds it.
    // The item also goes before the watcher, so it does not take the watcher's end for a change of
    // its registration.
    item_.reset();
    menu_.reset();
    watcher_.reset();
    g_object_unref(host_);
    g_object_unref(bus_);
    // Runs whatever is still queued in the main context, so that no late callback of this test is
    // dispatched during the next one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // A host's call to the item's connection, answered while this thread runs the loop.
  std::string call(const char* path, const char* iface, const char* method, GVariant* args) {
    Reply reply;
    // The call must be asynchronous: the item answers on this same thread, and a blocking call
    // would stop the loop that has to serve it. It goes to the connection's unique name, so it
    // works for a menu exported without any item. The lambda captures nothing, as a C callback
    // requires, and gets the reply's address as user data.
    g_dbus_connection_call(
        host_, g_dbus_connection_get_unique_name(bus_), path, iface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GError* error = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (v) {
            // Without annotations the outer types are left out, but GLib still writes them inside
            // a variant, where nothing else tells them. That is why the expected texts have
            // <uint32 3> and @av [] in some places and a plain [] in others.
            gchar* text = g_variant_print(v, FALSE);
            r->text = text;
            g_free(text);
            g_variant_unref(v);
          } else {
            // GLib puts the D-Bus error name before the message, so the expected errors start with
            // "error: GDBus.Error:" and that name.
            r->text = std::string("error: ") + error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &reply);
    // An EXPECT, since gtest's fatal assertions work only in functions that return void.
    EXPECT_TRUE(spin_until([&] { return reply.done; })) << method << " got no reply";
    return reply.text;
  }
  std::string menu_call(const char* method, GVariant* args) {
    return call(StatusNotifierItem::kMenuPath, "com.canonical.dbusmenu", method, args);
  }

  // The entries cover an enabled one, a disabled one with an underscore, a separator and a last
  // enabled one. On the bus they have the ids 1 to 4, with 0 for the root, while the click handler
  // gets the index from zero: a click on id 4 is recorded as 3.
  void export_menu() {
    auto menu = DbusMenu::export_on(bus_, StatusNotifierItem::kMenuPath,
                                    {{"Hauptfenster anzeigen", true, false},
                                     {"Mini_mieren", false, false},
                                     {"", true, true},
                                     {"Beenden", true, false}},
                                    [this](std::size_t index) { clicks_.push_back(index); });
    // A fatal failure leaves only this helper, so the tests wrap their calls to it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(menu.ok()) << menu.error();
    menu_ = std::move(*menu);
  }

  // Returns without running the main loop, so registration has yet to be answered when the test
  // goes on. Tests have to spin before they look at it.
  void start_item() {
    ItemConfig config;
    config.id = "main";
    config.title = "Talvero";
    config.menu = {{"Beenden", true, false}};
    ItemHandlers handlers;
    handlers.on_activate = [this](Activation a, int x, int y) {
      activations_.push_back({a, x, y});
    };
    // Keeps the whole sequence of changes, which lets a test notice a missing or repeated one that
    // the final state would hide.
    handlers.on_registration = [this](bool r) { registrations_.push_back(r); };
    auto item = StatusNotifierItem::start(bus_, std::move(config), std::move(handlers));
    ASSERT_TRUE(item.ok()) << item.error();
    item_ = std::move(*item);
  }
  void start_watcher(bool refuse = false) {
    // The assignment builds the new watcher before it ends an old one. A test that wants a gap
    // between two watchers has to reset watcher_ first.
    watcher_ = std::make_unique<Watcher>(address_, refuse);
    ASSERT_TRUE(spin_until([&] { return watcher_->owned; }));
  }

  struct Activated {
    Activation kind;
    int x, y;
    friend bool operator==(const Activated&, const Activated&) = default;
  };

  static inline GTestDBus* test_bus_ = nullptr;
  std::string address_;
  GDBusConnection* bus_ = nullptr;   // the program's
  GDBusConnection* host_ = nullptr;  // the tray host's
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<DbusMenu> menu_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::vector<std::size_t> clicks_;
  std::vector<Activated> activations_;
  std::vector<bool> registrations_;
};

// --- the menu ------------------------------------------------------------------------------------

TEST_F(SniTest, TheLayoutListsTheEntriesInOrderWithTheirProperties) {
  ASSERT_NO_FATAL_FAILURE(export_menu());
  // Asks for the root with depth -1, meaning all levels, and with an empty list of names, meaning
  // all properties. The leading 1 in the reply is the layout's revision. The underscore in the
  // second label is doubled, because a menu host reads a single one as the mark of an access key.
  EXPECT_EQ(menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))),
            "(1, (0, {'children-display': <'submenu'>}, ["
            "<(1, {'label': <'Hauptfenster anzeigen'>, 'enabled': <true>, 'visible': <true>}, "
            "@av [])>, "
            "<(2, {'label': <'Mini__mieren'>, 'enabled': <false>, 'visible': <true>}, @av [])>, "
            "<(3, {'type': <'separator'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(4, {'label': <'Beenden'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
}

TEST_F(SniTest, PartsOfTheLayoutAndSinglePropertiesAsAsked) {
  ASSERT_NO_FATAL_FAILURE(export_menu());
  // The ^as format reads a C array of strings up to its null entry, so the array with nothing else
  // in it asks for all properties.
  const char* label_only[] = {"label", nullptr};
  const char* all[] = {nullptr};
  struct Case {
    const char* method;
    // A floating value that the call consumes, so each case can be sent only once.
    GVariant* args;
    std::string want;
  };
  // Depth 0 leaves the root's children out, and id 5 is one past the last entry.
  // GetGroupProperties passes over the unknown ids 9 and -1 and answers for 2 alone, where the
  // calls for a single item fail. The separator has no label property, so asking for it is an
  // error and not an empty text.
  for (const Case& c : {
           Case{"GetLayout", g_variant_new("(ii^as)", 0, 0, all),
                "(1, (0, {'children-display': <'submenu'>}, []))"},
           Case{"GetLayout", g_variant_new("(ii^as)", 4, -1, all),
                "(1, (4, {'label': <'Beenden'>, 'enabled': <true>, 'visible': <true>}, []))"},
           Case{"GetLayout", g_variant_new("(ii^as)", 5, -1, all),
                "error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: no menu item 5"},
           Case{"GetGroupProperties",
                g_variant_new("(@ai^as)",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                        std::vector<gint32>{2, 9, -1}.data(), 3,
                                                        sizeof(gint32)),
                              label_only),
                "([(2, {'label': <'Mini__mieren'>})],)"},
           Case{"GetProperty", g_variant_new("(is)", 2, "enabled"), "(<false>,)"},
           Case{"GetProperty", g_variant_new("(is)", 3, "label"),
                "error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: no property label on "
                "menu item 3"},
           Case{"AboutToShow", g_variant_new("(i)", 0), "(false,)"},
           Case{"AboutToShow", g_variant_new("(i)", 7),
                "error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: no menu item 7"},
       }) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(menu_call(c.method, c.args), c.want);
  }
  EXPECT_EQ(call(StatusNotifierItem::kMenuPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "com.canonical.dbusmenu", "Version")),
            "(<uint32 3>,)");
}

// Only a click on an enabled item runs the handler; unknown items are errors, and a group of
// events reports the unknown ones and still delivers the rest.
TEST_F(SniTest, ClicksReachTheHandlerOnlyForEnabledItems) {
  ASSERT_NO_FATAL_FAILURE(export_menu());
  auto event = [&](gint32 id, const char* kind) {
    return menu_call("Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u));
  };
  EXPECT_EQ(event(4, "clicked"), "()");
  // Item 1 is enabled, so this shows that the kind of event counts too: a hover is answered but is
  // no click.
  EXPECT_EQ(event(1, "hovered"), "()");
  EXPECT_EQ(event(2, "clicked"), "()");  // disabled
  EXPECT_EQ(event(3, "clicked"), "()");  // the separator
  EXPECT_EQ(event(0, "clicked"), "()");  // the root
  EXPECT_THAT(event(12, "clicked"), HasSubstr("no menu item 12"));
  // Of the six events only the click on id 4 arrived, as index 3.
  EXPECT_THAT(clicks_, ElementsAre(3u));

  GVariantBuilder group;
  g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&group, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", 40, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", 4, "clicked", g_variant_new_int32(0), 0u);
  // Only the unknown 40 is reported. Ids 1 and 4 add the indexes 0 and 3, in the order of the
  // group.
  EXPECT_EQ(menu_call("EventGroup", g_variant_new("(a(isvu))", &group)), "([40],)");
  EXPECT_THAT(clicks_, ElementsAre(3u, 0u, 3u));

  // Building the call's arguments ended the builder, so it can be set up again for a second group.
  // This one holds nothing but an unknown id and gets an error instead of a list.
  g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&group, "(isvu)", 40, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_THAT(menu_call("EventGroup", g_variant_new("(a(isvu))", &group)),
              HasSubstr("no menu item of the events"));
  // The first list names the items whose layout needs an update, the second the unknown ids.
  EXPECT_EQ(
      menu_call("AboutToShowGroup",
                g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                                 std::vector<gint32>{1, 40}.data(),
                                                                 2, sizeof(gint32)))),
      "([], [40])");
  EXPECT_THAT(clicks_, ElementsAre(3u, 0u, 3u));
}

// --- the item ------------------------------------------------------------------------------------

TEST(SniIcon, RgbaPixelsBecomeArgbAndAMismatchedImageNone) {
  struct Case {
    Image image;
    std::vector<std::uint8_t> want;
  };
  // The alpha byte moves to the front of each pixel: 10, 20, 30, 40 becomes 40, 10, 20, 30. A 2 by
  // 2 image needs 16 bytes, so four of them do not fit its size.
  for (const Case& c : {
           Case{Image{2, 1, {10, 20, 30, 40, 50, 60, 70, 80}}, {40, 10, 20, 30, 80, 50, 60, 70}},
           Case{Image{2, 2, {1, 2, 3, 4}}, {}},
           Case{Image{0, 0, {}}, {}},
       }) {
    EXPECT_EQ(argb32_pixels(c.image), c.want);
  }
}

TEST_F(SniTest, TheHostsClicksReachTheHandlerWithTheirKindAndPlace) {
  ASSERT_NO_FATAL_FAILURE(start_item());
  const char* iface = "org.kde.StatusNotifierItem";
  EXPECT_EQ(call(StatusNotifierItem::kItemPath, iface, "Activate", g_variant_new("(ii)", 5, 6)),
            "()");
  EXPECT_EQ(
      call(StatusNotifierItem::kItemPath, iface, "SecondaryActivate", g_variant_new("(ii)", 7, 8)),
      "()");
  EXPECT_EQ(call(StatusNotifierItem::kItemPath, iface, "ContextMenu", g_variant_new("(ii)", 9, 1)),
            "()");
  // Scrolling gets a normal reply but does not reach the handler, so only three activations are
  // expected below.
  EXPECT_EQ(
      call(StatusNotifierItem::kItemPath, iface, "Scroll", g_variant_new("(is)", 120, "vertical")),
      "()");
  EXPECT_THAT(activations_, ElementsAre(Activated{Activation::kPrimary, 5, 6},
                                        Activated{Activation::kSecondary, 7, 8},
                                        Activated{Activation::kContextMenu, 9, 1}));
  EXPECT_EQ(call(StatusNotifierItem::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", iface, "Menu")),
            "(<objectpath '/MenuBar'>,)");
}

// The item registers under its own name with each watcher that appears, and counts as not
// registered while none holds it.
TEST_F(SniTest, TheItemRegistersWithEachWatcherThatAppears) {
  ASSERT_NO_FATAL_FAILURE(start_item());
  // Gives the loop a chance to run the item's first callbacks while no watcher exists.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(item_->registered());
  EXPECT_THAT(item_->bus_name(), ::testing::StartsWith("org.kde.StatusNotifierItem-"));

  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(spin_until([&] { return item_->registered(); }));
  EXPECT_THAT(watcher_->items, ElementsAre(item_->bus_name()));

  watcher_.reset();
  // Without this wait the later one could pass at once on the registration left from the first
  // watcher.
  ASSERT_TRUE(spin_until([&] { return !item_->registered(); }));
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(spin_until([&] { return item_->registered(); }));
  // The second watcher starts with an empty list, so one entry means that the item registered with
  // it exactly once.
  EXPECT_THAT(watcher_->items, ElementsAre(item_->bus_name()));
  EXPECT_THAT(registrations_, ElementsAre(true, false, true));
}

TEST_F(SniTest, AWatcherThatRefusesLeavesTheItemUnregistered) {
  ASSERT_NO_FATAL_FAILURE(start_watcher(/*refuse=*/true));
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(start_item());
  // The result is kept and asserted only after the captured output is taken back; a fatal failure
  // here would leave stderr captured.
  bool asked = spin_until([&] { return watcher_->refused > 0; });
  spin_for(100);  // the refusal's way back
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(asked);
  EXPECT_THAT(err, HasSubstr("[shell] the tray host refused the icon:"));
  EXPECT_FALSE(item_->registered());
  // The item was unregistered before the refusal and still is, so there is no change to report.
  EXPECT_TRUE(registrations_.empty());
}

// An item ended while its registration is on the way touches nothing when the reply comes.
TEST_F(SniTest, AnItemEndedDuringItsRegistrationIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_NO_FATAL_FAILURE(start_item());
  // The watcher has answered; the answer is still on its way through the bus.
  ASSERT_TRUE(spin_until([&] { return !watcher_->items.empty(); }));
  item_.reset();
  // Runs the loop so that the late reply is dispatched with the item already gone, which is the
  // case under test.
  spin_for(100);
  SUCCEED();  // ASan reports any use of the ended item
}

}  // namespace
}  // namespace talvero::platform::shell::sni
