/*
 * Answers questions about windows from two sources: the X11 desktop for windows on the screen, and
 * the shell app for the program's own windows, found by label. The X11 questions share one desktop
 * and each takes `mu_`, so several threads may ask at once; the lookup by label goes to the app
 * without that lock. One instance is kept in the app's managed state and handed out from there.
 */
#include "talvero/shell/shell_desktop.h"

#include <utility>

#include "talvero/platform/x11_paste_desktop.h"

namespace talvero::shell {

namespace {

using platform::shell::ShellStatus;
using platform::shell::Window;

// Only the shell error's message is passed on, as the engine's status carries plain text.
Status<std::string> text_status(ShellStatus status) {
  if (!status) return err(std::move(status.error().message));
  return Unit{};
}

class ShellAppWindow : public engine::AppWindow {
 public:
  explicit ShellAppWindow(Window window) : window_(std::move(window)) {}

  // A failed query becomes nullopt, so a caller can tell an unknown state from a hidden window.
  std::optional<bool> is_visible() override {
    auto visible = window_.is_visible();
    if (!visible) return std::nullopt;
    return *visible;
  }
  Status<std::string> show() override { return text_status(window_.show()); }
  Status<std::string> hide() override { return text_status(window_.hide()); }
  Status<std::string> set_focus() override { return text_status(window_.set_focus()); }

 private:
  Window window_;
};

}  // namespace

// `targets_` is built from `*desktop_`: the passed pointer must not be null, and `desktop_` has to
// be declared before `targets_` and outlive it.
ShellDesktop::ShellDesktop(App app, std::unique_ptr<platform::PasteDesktop> desktop)
    : app_(std::move(app)), desktop_(std::move(desktop)), targets_(*desktop_) {}

std::optional<Hwnd> ShellDesktop::foreground_root_window() {
  std::lock_guard lock(mu_);
  return targets_.foreground_root_window();
}

std::shared_ptr<engine::AppWindow> ShellDesktop::find_window(std::string_view label) {
  auto window = app_.get_window(label);
  if (!window) return nullptr;
  return std::make_shared<ShellAppWindow>(std::move(*window));
}

std::optional<Hwnd> ShellDesktop::window_under_cursor() {
  std::lock_guard lock(mu_);
  return targets_.window_under_cursor();
}

bool ShellDesktop::is_window(Hwnd window) {
  std::lock_guard lock(mu_);
  return targets_.is_window(window);
}

std::optional<std::string> ShellDesktop::owner_program_name(Hwnd window) {
  std::lock_guard lock(mu_);
  return targets_.owner_program_name(window);
}

std::shared_ptr<ShellDesktop> shell_desktop_of(const App& app) {
  if (auto desktop = app.state<ShellDesktop>()) return desktop;
  // The object is read back from the app after registering, so the caller gets the one the app
  // holds.
  app.manage<ShellDesktop>(std::make_shared<ShellDesktop>(app, platform::make_x11_paste_desktop()));
  return app.state<ShellDesktop>();
}

}  // namespace talvero::shell
