/*
 * Finds the main window by its label and shows, toggles or hides it. On request, show_main_window
 * first brings the window to the cursor's monitor; the toggle reuses it for its showing half. The
 * single showing at start takes another path, guarded by atomic flags, because both the first
 * frame report and a delayed call may ask for it.
 */
#include "talvero/shell/main_window.h"

#include <fmt/format.h>

#include <cstdint>

#include "geometry.h"
#include "talvero/shell/window_placement.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

namespace {

// Moves `w` to the centre of the cursor's monitor when its own centre is not on it. Failures
// leave the window where it is.
void centre_on_cursor_monitor(const Window& w) {
  auto m = monitor_under_cursor(w.app());
  if (!m) return;
  auto size = w.outer_size();
  if (!size) return;
  // An unreadable position skips the check, so the window is centred as if it were elsewhere.
  if (auto pos = w.outer_position()) {
    std::int64_t cx = std::int64_t{pos->x} + size->width / 2;
    std::int64_t cy = std::int64_t{pos->y} + size->height / 2;
    if (bounds_contain(*m, cx, cy)) return;
  }
  // A window larger than the monitor gets a negative offset: 2000 on 1920 pixels gives -40,
  // hanging over equally on both sides.
  std::int64_t x = m->position.x + (std::int64_t{m->size.width} - size->width) / 2;
  std::int64_t y = m->position.y + (std::int64_t{m->size.height} - size->height) / 2;
  (void)set_window_position(w, saturate_i32(x), saturate_i32(y));
}

store::CommandResult error_text(std::string text) { return err(Json(std::move(text))); }

}  // namespace

Result<Window, std::string> main_window(const App& app) {
  auto w = app.get_window(kMainWindowLabel);
  if (!w) return err(fmt::format("{} window missing", kMainWindowLabel));
  return std::move(*w);
}

Status<std::string> show_main_window(const App& app) {
  auto w = main_window(app);
  if (!w) return err(std::move(w).error());
  centre_on_cursor_monitor(*w);
  // The first failing step ends the sequence, so a window that cannot be shown is not focused or
  // unminimized either.
  if (auto r = w->show(); !r) return err(r.error().message);
  if (auto r = w->set_focus(); !r) return err(r.error().message);
  if (auto r = w->unminimize(); !r) return err(r.error().message);
  return Unit{};
}

void show_main_window_once(const App& app, std::string_view reason, WindowFlags& flags) {
  // Tested before the exchange, so a call without a request does not use up the one showing.
  if (!flags.show_main_requested.load()) return;
  // The exchange lets just one of several concurrent callers see false and go on.
  if (flags.main_shown.exchange(true)) return;
  auto w = app.get_window(kMainWindowLabel);
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  store::write_log_line("app", fmt::format("main window shown ({})", reason));
}

store::CommandResult main_window_ready(const App& app, WindowFlags& flags) {
  flags.ui_ready.store(true);
  store::write_log_line("app", "ui reported first frame");
  show_main_window_once(app, "ui ready", flags);
  return Json(nullptr);
}

// Answers true after showing the window and false after hiding it. Unreadable visibility counts as
// hidden.
store::CommandResult toggle_main_window(const App& app) {
  auto w = main_window(app);
  if (!w) return error_text(std::move(w).error());
  auto visible = w->is_visible();
  if (visible && *visible) {
    auto minimized = w->is_minimized();
    // A minimized window may still report itself visible, so it falls through to be restored. An
    // unreadable minimized state counts as not minimized.
    if (!minimized || !*minimized) {
      if (auto r = w->hide(); !r) return error_text(r.error().message);
      return Json(false);
    }
  }
  if (auto r = show_main_window(app); !r) return error_text(std::move(r).error());
  return Json(true);
}

store::CommandResult hide_main_window(const App& app) {
  auto w = main_window(app);
  if (!w) return error_text(std::move(w).error());
  // Without a tray host nothing would bring a hidden window back.
  auto r = app.tray_connected() ? w->hide() : w->minimize();
  if (!r) return error_text(r.error().message);
  return Json(nullptr);
}

}  // namespace talvero::shell
