/*
 * Gives the paste target the keyboard focus and later hands it back. activate_target_window
 * returns the former focus holder, which the caller can pass to return_focus once the input is
 * out. Both act on the focus they read from the desktop, not on what a request claims to have
 * done.
 */
#include "activation.h"

#include <fmt/format.h>

#include <cstdint>

namespace talvero::fernhand {

namespace {
constexpr std::chrono::milliseconds kRestoreWait{80};
constexpr std::chrono::milliseconds kForegroundWait{90};
}  // namespace

Result<Activation, std::string> activate_target_window(platform::PasteDesktop& desktop,
                                                       platform::Hwnd hwnd, const PasteEnv& env) {
  auto invalid_target = [&] { return err(fmt::format("invalid target hwnd: {}", hwnd)); };
  if (hwnd == 0) return invalid_target();
  platform::Hwnd top = desktop.get_ancestor(hwnd, platform::kGaRoot);
  if (top == 0) top = hwnd;
  if (!desktop.is_window(top)) return invalid_target();
  env.debug_step("activate:is_window_ok");

  const platform::Hwnd focus = desktop.get_focus_window();
  if (focus == top) {
    env.debug_step("activate:already_foreground");
    // With 0 as the previous focus, a later return_focus does nothing.
    return Activation{top, 0};
  }
  if (desktop.is_iconic(top)) {
    env.debug_step("activate:restore");
    (void)desktop.show_window(top, platform::kSwRestore);
    env.sleep(kRestoreWait);
  }
  env.debug_step("activate:set_foreground");
  bool accepted = desktop.set_foreground_window(top);
  // Read straight after the refused request, before another desktop call can replace the code.
  std::uint32_t code = accepted ? 0 : desktop.get_last_error();
  env.debug_step("activate:sleep");
  env.sleep(kForegroundWait);

  // The focus alone decides. A refused request still succeeds when the window got in front some
  // other way, and then no warning is written.
  if (desktop.get_focus_window() == top) return Activation{top, focus};
  if (!accepted) env.debug_step(fmt::format("activate:foreground_warning err={}", code));
  return err(fmt::format("target window not in front: {}", hwnd));
}

void return_focus(platform::PasteDesktop& desktop, platform::Hwnd window, const PasteEnv& env) {
  if (window == 0 || desktop.get_focus_window() == window || !desktop.is_window(window)) return;
  env.debug_step("activate:return_focus");
  (void)desktop.set_foreground_window(window);
}

}  // namespace talvero::fernhand
