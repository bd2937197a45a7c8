/*
 * Puts the overlay at the bottom centre of the work area under the cursor, or back at a saved
 * position that still overlaps a monitor. The default path finds the monitor, computes physical
 * pixels, then moves, sizes and raises the window, and uses a fixed logical position if no monitor
 * is found. The saved path moves and raises without setting a size. The first window call that
 * fails ends either path, and earlier calls are not undone.
 */
#include "talvero/shell/window_placement.h"

#include <fmt/format.h>

#include "geometry.h"

namespace talvero::shell {

using platform::shell::LogicalSize;

std::string OverlayError::text() const {
  return kind == Kind::kMonitorLookup ? fmt::format("monitor lookup failed: {}", message)
                                      : fmt::format("window op failed: {}", message);
}

namespace {

OverlayError window_op(const platform::shell::ShellError& e) {
  return {OverlayError::Kind::kWindowOp, e.message};
}

// Size, then topmost, after the move: a logical size is scaled by the monitor the window is on,
// which after the move is the target monitor.
Status<OverlayError> size_and_raise(const Window& overlay) {
  if (auto r = overlay.set_size(LogicalSize{kOverlayWidth, kOverlayHeight}); !r) {
    return err(window_op(r.error()));
  }
  if (auto r = overlay.set_always_on_top(true); !r) return err(window_op(r.error()));
  return Unit{};
}

}  // namespace

Result<Monitor, std::string> monitor_under_cursor(const App& app) {
  auto monitors = app.available_monitors();
  if (!monitors) return err(fmt::format("monitors: {}", monitors.error().message));
  if (monitors->empty()) return err(std::string("no monitors found"));
  auto cursor = app.cursor_position();
  // An unreadable cursor is no error: the first monitor serves, as the list is known not to be
  // empty here.
  if (!cursor) return monitors->front();
  // Fractions are cut toward zero, so 1919.9 becomes 1919 and stays on a monitor that ends at
  // 1920.
  return monitor_holding(*monitors, saturate_toward_zero(cursor->x),
                         saturate_toward_zero(cursor->y));
}

PhysicalPosition overlay_default_position(const Monitor& monitor) {
  double s = monitor.scale_factor;
  double wx = monitor.work_area_position.x;
  double wy = monitor.work_area_position.y;
  double ww = monitor.work_area_size.width;
  double wh = monitor.work_area_size.height;
  // The work area is in physical pixels while the overlay's constants are logical, hence the
  // factor s. For a 1920x1040 area at scale 1.5, x is (1920 - 78) * 0.5 = 921 and y is 1040 - 51 =
  // 989.
  return {round_to_i32(wx + (ww - kOverlayWidth * s) * 0.5),
          round_to_i32(wy + wh - kOverlayBottomOffset * s)};
}

ShellStatus set_window_position(const Window& window, std::int32_t x, std::int32_t y) {
  return window.set_position(PhysicalPosition{x, y});
}

Status<OverlayError> set_overlay_bounds(const Window& overlay, PhysicalPosition position) {
  if (auto r = overlay.set_position(position); !r) return err(window_op(r.error()));
  return size_and_raise(overlay);
}

Status<OverlayError> set_overlay_bounds(const Window& overlay, LogicalPosition position) {
  if (auto r = overlay.set_position(position); !r) return err(window_op(r.error()));
  return size_and_raise(overlay);
}

Status<OverlayError> place_overlay_default(const Window& overlay) {
  auto monitor = monitor_under_cursor(overlay.app());
  if (!monitor) {
    // The failed lookup is only printed; the caller gets the result of the fallback placement.
    fmt::print(stderr, "[overlay] monitor fallback used: {}\n", monitor.error());
    return set_overlay_bounds(overlay, kOverlayFallbackPosition);
  }
  return set_overlay_bounds(overlay, overlay_default_position(*monitor));
}

Result<bool, OverlayError> restore_overlay_position(const Window& overlay, std::int32_t x,
                                                    std::int32_t y) {
  auto monitors = overlay.app().available_monitors();
  if (!monitors) {
    return err(OverlayError{OverlayError::Kind::kMonitorLookup,
                            fmt::format("monitors: {}", monitors.error().message)});
  }
  // The unscaled fixed size is used when the window cannot give its outer size.
  platform::shell::PhysicalSize size{static_cast<std::uint32_t>(kOverlayWidth),
                                     static_cast<std::uint32_t>(kOverlayHeight)};
  if (auto outer = overlay.outer_size()) size = *outer;
  bool on_a_monitor = false;
  for (const Monitor& m : *monitors) {
    if (bounds_overlap(m, x, y, size)) {
      on_a_monitor = true;
      break;
    }
  }
  // False is not an error: no monitor shows the saved place, and the window has not been touched.
  if (!on_a_monitor) return false;
  if (auto r = set_window_position(overlay, x, y); !r) return err(window_op(r.error()));
  if (auto r = overlay.set_always_on_top(true); !r) return err(window_op(r.error()));
  return true;
}

}  // namespace talvero::shell
