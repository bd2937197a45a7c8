#include "talvero/shell/install_state.h"

#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"

namespace talvero::shell {

namespace {

// Whether closing should keep the window in the taskbar: the user still has setting up to do.
bool keep_in_taskbar(const App& app) {
  if (auto install = app.state<InstallState>(); install && install->running()) return true;
  auto active = store::read_active_package();
  if (!active || !*active) return true;
  return !store::package_status(**active).installed;
}

}  // namespace

void on_setup_window_event(const App& app, const Window& main, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::kCloseRequested) return;
  event.prevent_close();
  if (keep_in_taskbar(app) || !app.tray_connected()) {
    (void)main.minimize();
  } else {
    (void)main.hide();
  }
}

}  // namespace talvero::shell
