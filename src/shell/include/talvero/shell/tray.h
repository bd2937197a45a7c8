// The notification-area icon "main" with its menu (show, hide, quit), its event handlers, and
// the second start, which brings the running instance's main window to the front.
//
// The handlers run on the shell's event-loop thread; window failures are ignored and a missing
// main window makes them do nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/tray.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::TrayIconEvent;

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayShowMain = "show-main";
inline constexpr std::string_view kTrayHideMain = "hide-main";
inline constexpr std::string_view kTrayQuit = "quit-app";

// The icon's settings: id "main", tooltip "Talvero", the application's default window icon, the
// menu "Hauptfenster anzeigen", "Minimieren", a separator, "Beenden", opened by a right click
// only, and the two handlers below.
platform::shell::TrayConfig tray_config(const App& app);

// Creates the icon. On failure logs "setup failed: {}" under "tray" and prints
// "[talvero] tray setup failed: {}" to stderr; the program then runs without an icon.
void setup_tray(const App& app);

// "show-main": `bring_main_to_front`; "hide-main": hides the main window; "quit-app":
// `request_app_exit`; anything else: nothing.
void on_tray_menu_event(const App& app, std::string_view item_id);

// A released left click brings the main window to the front; every other event is ignored.
void on_tray_click(const App& app, const TrayIconEvent& event);

// Shows, unminimizes and focuses the main window, each step after a failure of the one before;
// never moves it.
void bring_main_to_front(const App& app);

// The single-instance callback: `bring_main_to_front`; the arguments and folder are not read.
void on_second_instance(const App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The shell's exit request with exit code 0.
void request_app_exit(const App& app);

}  // namespace talvero::shell
