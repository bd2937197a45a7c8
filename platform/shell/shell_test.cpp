// The shell core on the fake backend: building, add-ons, page calls, state, events, tray,
// window events, exit, and the single-instance add-on.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/shell/single_instance_addon.h"
#include "test_windows.h"

namespace talvero::platform::shell {
namespace {

// Holds two windows, main and overlay. Tests use other labels, such as correction and settings,
// for windows that do not exist.
ShellConfig three_windows() {
  ShellConfig c;
  c.identifier = "app.test";
  c.version = "1.2.3";
  c.windows = {
      win("main", {1180, 760}, true),
      win("overlay", {52, 34}),
  };
  return c;
}

// Logs its name and whether the backend had already started when it was initialised. The log and
// the fake are borrowed and must outlive the plugin.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log, FakeShell* fake,
                  bool fail = false)
      : name_(std::move(name)), log_(log), fake_(fake), fail_(fail) {}
  std::string name() const override { return name_; }
  ShellStatus initialize(App&) override {
    // Logged before the failure is returned, so a failing add-on still shows up in the log.
    log_->push_back(name_ + (fake_->started() ? " after start" : " before start"));
    if (fail_) return err(ShellError{"no lock"});
    return Unit{};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  FakeShell* fake_;
  bool fail_;
};

TEST(ShellBuild, AddOnsRunInOrderBeforeTheWindowsExistAndAFailureStopsTheBuild) {
  FakeShell fake;
  std::vector<std::string> log;
  Builder b;
  b.plugin(std::make_unique<RecordingPlugin>("first", &log, &fake))
      .plugin(std::make_unique<RecordingPlugin>("second", &log, &fake));
  auto app = b.build(three_windows(), fake.backend());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(log, (std::vector<std::string>{"first before start", "second before start"}));
  EXPECT_TRUE(fake.started());

  FakeShell other;
  std::vector<std::string> log2;
  Builder failing;
  failing.plugin(std::make_unique<RecordingPlugin>("lock", &log2, &other, true))
      .plugin(std::make_unique<RecordingPlugin>("later", &log2, &other));
  auto refused = failing.build(three_windows(), other.backend());
  ASSERT_FALSE(refused.ok());
  // The build puts the add-on's name in front of the add-on's own error text.
  EXPECT_EQ(refused.error().message, "add-on lock failed: no lock");
  // The second add-on has no entry, because the build stopped at the first failure.
  EXPECT_EQ(log2, (std::vector<std::string>{"lock before start"}));
  EXPECT_FALSE(other.started());
}

TEST(ShellBuild, WindowsAreCreatedHiddenAtTheirConfiguredPlaces) {
  FakeShell fake;
  auto app = Builder().build(three_windows(), fake.backend());
  ASSERT_TRUE(app.ok());
  App a = app->handle();
  ASSERT_EQ(a.windows().size(), 2u);
  auto main = fake.window("main").value();
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.size, (PhysicalSize{1180, 760}));
  // This is the centre of a 1920 by 1080 area: (1920 - 1180) / 2 = 370 and (1080 - 760) / 2 = 160.
  EXPECT_EQ(main.position, (PhysicalPosition{370, 160}));
  // The overlay is not centred and names no position, so it sits at the origin.
  EXPECT_EQ(fake.window("overlay").value().position, (PhysicalPosition{0, 0}));
  EXPECT_FALSE(a.get_window("correction").has_value());
}

TEST(ShellRun, SetupRunsOnceThenTheLoopUntilTheExitRequest) {
  FakeShell fake;
  int setups = 0;
  std::vector<std::string> order;
  Builder b;
  b.setup([&](App& app) -> ShellStatus {
    ++setups;
    // The task runs after setup has returned, so it takes its own copy of the app handle. The
    // order list lives in the test and can be captured by reference.
    app.run_on_main([&, app] {
      order.push_back("task");
      app.request_exit(3);
      app.request_exit(4);  // a later request changes nothing
    });
    order.push_back("setup");
    return Unit{};
  });
  auto app = b.build(three_windows(), fake.backend());
  ASSERT_TRUE(app.ok());
  // run returns the code of the first exit request, 3, and not the later 4.
  EXPECT_EQ(app->run(), 3);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "task"}));
  EXPECT_TRUE(fake.shut_down());
}

// The build itself succeeds, since setup belongs to run. Its error becomes the exit code 1.
TEST(ShellRun, AFailedSetupEndsWithOne) {
  FakeShell fake;
  Builder b;
  b.setup([](App&) -> ShellStatus { return err(ShellError{"broken"}); });
  auto app = b.build(three_windows(), fake.backend());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->run(), 1);
}

// The fake is declared before the application, so the application is destroyed first, while its
// backend still exists.
class ShellCalls : public ::testing::Test {
 protected:
  // A failed assertion here leaves only this helper and not the test that called it.
  void build(CommandHandler handler) {
    Builder b;
    b.invoke_handler(std::move(handler));
    auto built = b.build(three_windows(), fake_.backend());
    ASSERT_TRUE(built.ok());
    app_.emplace(std::move(built).value());
  }
  FakeShell fake_;
  std::optional<Application> app_;
};

TEST_F(ShellCalls, HandlerSeesCommandArgumentsAndWindowAndAnswers) {
  std::thread::id handler_thread;
  build([&](Invocation& call) {
    handler_thread = std::this_thread::get_id();
    // Returning false means the command is not known here; the shell then answers the page itself
    // with the not-found text checked below.
    if (call.command() != "echo") return false;
    call.resolve(Json{{"window", call.window_label()}, {"args", call.args()}});
    return true;
  });
  auto answer = fake_.invoke("overlay", "echo", Json{{"x", 1}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (InvokeAnswer{true, Json{{"window", "overlay"}, {"args", {{"x", 1}}}}}));
  EXPECT_EQ(handler_thread, std::this_thread::get_id());  // the loop's thread: here, the test's

  // Command names are case-sensitive: "Echo" is not "echo".
  EXPECT_EQ(fake_.invoke("main", "Echo"), (InvokeAnswer{false, Json("Command Echo not found")}));
}

// The handler counts its runs, which shows that a refused call never got as far as the handler,
// whatever answer the page received.
TEST_F(ShellCalls, CallsFromForeignPagesOrUnknownWindowsRunNothing) {
  int runs = 0;
  build([&](Invocation& call) {
    ++runs;
    call.resolve(nullptr);
    return true;
  });
  // The text "null" is an origin of its own and is refused, unlike the absent origin used further
  // down.
  for (const auto& origin : {std::string("http://evil.example"), std::string("null")}) {
    auto answer = fake_.invoke("main", "app_quit", Json::object(), origin);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
  }
  auto unknown = fake_.invoke("settings", "app_quit");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->value, Json("window not found: settings"));
  EXPECT_EQ(runs, 0);
  // With no origin given the call is accepted, and the count moves from 0 to 1.
  EXPECT_TRUE(fake_.invoke("main", "app_quit", Json::object(), std::nullopt)->ok);
  EXPECT_EQ(runs, 1);
}

TEST_F(ShellCalls, AnAnswerMayComeLaterFromATask) {
  build([](Invocation& call) {
    // The copied responder keeps the call open after the handler has returned and the Invocation
    // is gone.
    auto responder = call.responder();
    auto started = call.app().async_runtime().spawn([responder] {
      // The delay makes it likely that the handler has returned before the answer is given.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      responder.reject(Json("Diagnose konnte nicht gesendet werden."));
    });
    EXPECT_TRUE(started.ok());
    return true;
  });
  // The call is only queued here; run_pending below runs the handler on this thread, and the
  // answer arrives from the task.
  auto later = fake_.invoke_async("main", "diagnostics_send_bundle");
  fake_.run_pending();
  // The bounded wait turns an answer that never comes into a test failure instead of a hang.
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(later.get(), (InvokeAnswer{false, Json("Diagnose konnte nicht gesendet werden.")}));
}

// Returning true claims the call, so no not-found answer is made. The page's future still becomes
// ready, with nullopt, once the last responder is gone.
TEST_F(ShellCalls, AHandlerThatTakesTheCallButDropsItLeavesItUnanswered) {
  build([](Invocation&) { return true; });
  auto answer = fake_.invoke_async("main", "x");
  fake_.run_pending();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
}

struct MicMonitor {
  bool open = false;
};

// The type is the key. A second value of the same type is refused and the first one stays, so open
// remains true.
TEST_F(ShellCalls, ManagedStateIsKeptOncePerType) {
  build(nullptr);
  App a = app_->handle();
  EXPECT_EQ(a.state<MicMonitor>(), nullptr);
  EXPECT_TRUE(a.manage(MicMonitor{true}));
  EXPECT_FALSE(a.manage(MicMonitor{false}));
  ASSERT_NE(a.state<MicMonitor>(), nullptr);
  EXPECT_TRUE(a.state<MicMonitor>()->open);
  EXPECT_EQ(a.state<int>(), nullptr);
}

TEST_F(ShellCalls, EventsReachTheBackendAndInvalidNamesAreRefused) {
  build(nullptr);
  App a = app_->handle();
  EXPECT_TRUE(a.emit("runtime:state", Json{{"state", "idle"}}).ok());
  EXPECT_TRUE(a.emit("history:pruned", nullptr).ok());
  // Covers an empty name, a space, a dot and a letter outside ASCII.
  for (const char* bad : {"", "runtime state", "a.b", "ä"}) {
    EXPECT_FALSE(a.emit(bad, nullptr).ok()) << bad;
  }
  // Only the two valid events were recorded, so a refused name stops before the backend.
  EXPECT_EQ(fake_.events(), (std::vector<RecordedEvent>{{"runtime:state", {{"state", "idle"}}},
                                                        {"history:pruned", nullptr}}));
  // Makes the backend refuse a valid name, which shows that its error text comes through emit
  // unchanged.
  fake_.fail("emit", "view gone");
  EXPECT_EQ(a.emit("runtime:ready", nullptr).error().message, "view gone");
}

TEST_F(ShellCalls, TrayEventsReachTheirHandlersOnTheLoop) {
  build(nullptr);
  App a = app_->handle();
  std::vector<std::string> seen;
  TrayConfig tray;
  tray.id = "main";
  tray.tooltip = "Talvero";
  tray.menu = {MenuItem::item("show-main", "Hauptfenster anzeigen"), MenuItem::separator_item(),
               MenuItem::item("quit-app", "Beenden")};
  tray.menu_on_left_click = false;
  // The handlers write to the local list by reference, so they must not run after this test's
  // scope ends.
  tray.on_menu_event = [&](App&, const std::string& id) { seen.push_back("menu " + id); };
  tray.on_icon_event = [&](App&, const TrayIconEvent& e) {
    seen.push_back(e.kind == TrayIconEvent::Kind::kClick ? "click" : "other");
  };
  ASSERT_TRUE(a.create_tray(tray).ok());
  // A second tray is refused while the first one exists.
  EXPECT_FALSE(a.create_tray(tray).ok());
  ASSERT_TRUE(fake_.tray().has_value());
  EXPECT_EQ(fake_.tray()->menu.size(), 3u);
  EXPECT_FALSE(fake_.tray()->menu_on_left_click);

  fake_.click_tray_item("quit-app");
  // A default event counts as a click, as the expected "click" entry below shows.
  fake_.tray_icon_event(TrayIconEvent{});
  EXPECT_TRUE(seen.empty());  // not before the loop runs
  fake_.run_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"menu quit-app", "click"}));
}

TEST_F(ShellCalls, AFailedTrayLeavesNoTray) {
  build(nullptr);
  fake_.fail("tray", "no notification area");
  TrayConfig tray;
  tray.id = "main";
  EXPECT_EQ(app_->handle().create_tray(tray).error().message, "no notification area");
  EXPECT_FALSE(fake_.tray().has_value());
}

TEST_F(ShellCalls, APreventedCloseKeepsTheWindow) {
  build(nullptr);
  App a = app_->handle();
  int closes = 0;
  // The handler is attached to main only, so overlay has nothing to prevent its close.
  a.get_window("main")->on_window_event([&](const WindowEvent& e) {
    // Other kinds of window event may arrive here too and must not be counted or prevented.
    if (e.kind != WindowEvent::Kind::kCloseRequested) return;
    ++closes;
    e.prevent_close();
  });
  // request_close tells whether the window is still there afterwards: true for main, whose handler
  // prevented the close, and false for overlay.
  EXPECT_TRUE(fake_.request_close("main"));
  EXPECT_TRUE(a.get_window("main").has_value());
  EXPECT_FALSE(fake_.request_close("overlay"));
  EXPECT_FALSE(a.get_window("overlay").has_value());
  EXPECT_EQ(closes, 1);
}

TEST_F(ShellCalls, WindowOperationsGoThroughTheBackendAndFailWithItsText) {
  build(nullptr);
  auto main = app_->handle().get_window("main").value();
  ASSERT_TRUE(main.show().ok());
  ASSERT_TRUE(main.set_focus().ok());
  EXPECT_TRUE(main.is_focused().value());
  // The failure is set for one operation on one window, so is_visible on the same window still
  // answers below.
  fake_.fail("is_minimized", "no answer", "main");
  EXPECT_EQ(main.is_minimized().error().message, "no answer");
  EXPECT_TRUE(main.is_visible().value());
  // The record holds the two operations that change the window; the queries made in between leave
  // no entry.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"show main", "set_focus main"}));
}

// Returns a fixed outcome and passes what it was given to the test: the start's own arguments and
// the callback for later starts. The test then plays the second instance by calling that callback.
// Both pointers must outlive the acquire call.
class FakeGate : public InstanceGate {
 public:
  FakeGate(Outcome outcome, SecondStart* seen_self, std::function<void(SecondStart)>* keep_callback)
      : outcome_(outcome), seen_self_(seen_self), keep_(keep_callback) {}
  Result<Outcome, std::string> acquire(const SecondStart& self,
                                       std::function<void(SecondStart)> on_second) override {
    *seen_self_ = self;
    *keep_ = std::move(on_second);
    return outcome_;
  }

 private:
  Outcome outcome_;
  SecondStart* seen_self_;
  std::function<void(SecondStart)>* keep_;
};

TEST(SingleInstanceAddon, TheFirstInstanceGetsLaterStartsOnItsLoop) {
  FakeShell fake;
  SecondStart seen_self;
  std::function<void(SecondStart)> deliver;
  std::vector<std::string> received;
  int exits = 0;
  Builder b;
  b.plugin(single_instance_addon(SingleInstanceOptions{
      std::make_unique<FakeGate>(InstanceGate::Outcome::kFirst, &seen_self, &deliver),
      [&](App&, std::vector<std::string> args, std::string cwd) {
        // Joins the directory and the last argument, for example "/tmp" and "--show-main" to
        // "/tmp:--show-main".
        received.push_back(cwd + ":" + (args.empty() ? "" : args.back()));
      },
      SecondStart{{"talvero", "--background"}, "/home"}, [&](int) { ++exits; }}));
  auto app = b.build(three_windows(), fake.backend());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(seen_self.args, (std::vector<std::string>{"talvero", "--background"}));
  ASSERT_TRUE(deliver);
  // Delivered from another thread, as a gate may do. Joining first means the callback has finished
  // posting before the checks below.
  std::thread([&] { deliver(SecondStart{{"talvero", "--show-main"}, "/tmp"}); }).join();
  // The start is waiting in the loop's queue; the program's callback has not run yet.
  EXPECT_TRUE(received.empty());
  fake.run_pending();
  EXPECT_EQ(received, (std::vector<std::string>{"/tmp:--show-main"}));
  EXPECT_EQ(exits, 0);
}

// A handed-over start ends with 0; one that another live instance did not answer ends with 1
// rather than running beside it. Either ends before any window exists.
TEST(SingleInstanceAddon, ALaterStartEndsBeforeTheWindowsExist) {
  // The pairs match an outcome of the gate with the exit code expected for it.
  for (auto [outcome, code] : {std::pair{InstanceGate::Outcome::kHandedOver, 0},
                               std::pair{InstanceGate::Outcome::kHeldElsewhere, 1}}) {
    FakeShell fake;
    SecondStart seen_self;
    std::function<void(SecondStart)> deliver;
    std::vector<int> exit_codes;
    // Starts as true, so the test also fails if the exit function is never called.
    bool started_at_exit = true;
    Builder b;
    b.plugin(single_instance_addon(
        SingleInstanceOptions{std::make_unique<FakeGate>(outcome, &seen_self, &deliver), nullptr,
                              SecondStart{{"talvero"}, "/"}, [&](int c) {
                                exit_codes.push_back(c);
                                started_at_exit = fake.started();
                              }}));
    (void)b.build(three_windows(), fake.backend());
    // The replaced exit function returns, unlike a real exit, so the build carries on after it.
    // That is why the started flag was taken inside the function and the build's result is
    // ignored.
    EXPECT_EQ(exit_codes, (std::vector<int>{code}));
    EXPECT_FALSE(started_at_exit);
  }
}

// A command's entry permits just the windows it lists. A command with no entry is refused, even
// for main.
TEST(PermissionTable, AllowsOnlyListedCommandsForListedWindows) {
  PermissionTable t;
  t.windows_by_command[std::string(kWindowMinimize)] = {"main", "overlay"};
  EXPECT_TRUE(t.allows("overlay", kWindowMinimize));
  EXPECT_FALSE(t.allows("correction", kWindowMinimize));
  EXPECT_FALSE(t.allows("main", "webview:internal_toggle_devtools"));
}

}  // namespace
}  // namespace talvero::platform::shell
