/*
 * Puts an icon with a menu in the notification area and turns its events into actions on the main
 * window or a request to exit. tray_config() describes the icon, the menu and the callbacks, and
 * setup_tray() hands them to the app. Later events come back through those callbacks and are
 * sorted by item id or kind of click. A second program start ends in the same
 * bring_main_to_front() as a left click.
 */
#include "talvero/shell/tray.h"

#include <fmt/format.h>

#include "talvero/shell/main_window.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

using platform::shell::ButtonState;
using platform::shell::MenuItem;
using platform::shell::MouseButton;
using platform::shell::TrayConfig;

namespace {

void report_setup_failure(const std::string& message) {
  store::write_log_line("tray", fmt::format("setup failed: {}", message));
  fmt::print(stderr, "[talvero] tray setup failed: {}\n", message);
}

}  // namespace

TrayConfig tray_config(const App& app) {
  TrayConfig tray;
  tray.id = kTrayId;
  tray.tooltip = "Talvero";
  tray.icon = app.config().default_window_icon;
  tray.menu = {
      MenuItem::item(std::string(kTrayShowMain), "Hauptfenster anzeigen"),
      MenuItem::item(std::string(kTrayHideMain), "Minimieren"),
      MenuItem::separator_item(),
      MenuItem::item(std::string(kTrayQuit), "Beenden"),
  };
  tray.menu_on_left_click = false;
  tray.on_menu_event = [](App& a, const std::string& id) { on_tray_menu_event(a, id); };
  tray.on_icon_event = [](App& a, const TrayIconEvent& e) { on_tray_click(a, e); };
  // The icon can still fail after create_tray() has answered; this reports it just as setup_tray()
  // does.
  tray.on_setup_failed = [](App&, const platform::shell::ShellError& e) {
    report_setup_failure(e.message);
  };
  return tray;
}

void setup_tray(const App& app) {
  auto r = app.create_tray(tray_config(app));
  if (!r) report_setup_failure(r.error().message);
}

void on_tray_menu_event(const App& app, std::string_view item_id) {
  if (item_id == kTrayQuit) {
    request_app_exit(app);
  } else if (item_id == kTrayShowMain) {
    bring_main_to_front(app);
  } else if (item_id == kTrayHideMain) {
    // Hidden and not minimised; bring_main_to_front() shows it again.
    if (auto w = app.get_window(kMainWindowLabel)) (void)w->hide();
  }
}

void on_tray_click(const App& app, const TrayIconEvent& event) {
  // Only the release counts, as reacting to the press too would act twice per click.
  if (event.kind == TrayIconEvent::Kind::kClick && event.button == MouseButton::kLeft &&
      event.state == ButtonState::kUp) {
    bring_main_to_front(app);
  }
}

// The results are dropped on purpose so that a failed step does not keep the next ones from
// running. Focus comes last, once the window is shown and restored.
void bring_main_to_front(const App& app) {
  auto w = app.get_window(kMainWindowLabel);
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void on_second_instance(const App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  bring_main_to_front(app);
}

void request_app_exit(const App& app) { app.request_exit(0); }

}  // namespace talvero::shell
