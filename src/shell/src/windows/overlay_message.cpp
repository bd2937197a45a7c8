/*
 * Widens the overlay window to make room for a message beside its pill and later puts it back. The
 * first message records the overlay's place, size and visibility under a mutex; later ones are
 * laid out from that same record, and the end of the message consumes it. A separate atomic flag
 * tells other code that a message stands. Sizes arrive in logical pixels and positions are worked
 * out in physical ones.
 */
#include "talvero/shell/overlay_message.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "geometry.h"
#include "talvero/shell/window_placement.h"
#include "talvero/store/settings.h"

namespace talvero::shell {

namespace {

using platform::shell::LogicalSize;
using platform::shell::PhysicalSize;

using Grown = OverlayBeforeMessage;

store::CommandResult error_text(std::string text) { return err(Json(std::move(text))); }

std::optional<double> pixels(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double v = value.get<double>();
  // Zero, negative and non-finite sizes are refused here, before any flag or window is touched.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// The monitor that holds the pill's centre; the first one when none does.
std::optional<Monitor> monitor_of(const App& app, const Grown& g) {
  auto monitors = app.available_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  return monitor_holding(*monitors, std::int64_t{g.place.x} + g.size.width / 2,
                         std::int64_t{g.place.y} + g.size.height / 2);
}

}  // namespace

store::CommandResult overlay_message_show(const App& app, const Json& width, const Json& height,
                                          WindowFlags& flags) {
  auto w = pixels(width);
  auto h = pixels(height);
  if (!w || !h) return error_text("overlay_message_show needs a width and a height in pixels");
  auto overlay = app.get_window(kOverlayWindowLabel);
  if (!overlay) return Json(nullptr);
  // A missing setting counts as enabled. When turned off, the call answers null and records
  // nothing.
  if (!store::load_settings().overlay_enabled.value_or(true)) return Json(nullptr);

  OverlayMessagePlace& message = flags.overlay_message;
  // Held to the end of the function, so two messages cannot mix their window calls.
  std::lock_guard lock(message.mu);
  std::optional<Grown>& grown = message.before;
  // Recorded only for the first message: a later one would take the grown window for the pill.
  // Both readings are checked before storing, so a failure leaves no record.
  if (!grown) {
    auto place = overlay->outer_position();
    auto size = overlay->outer_size();
    if (!place) return error_text(place.error().message);
    if (!size) return error_text(size.error().message);
    auto visible = overlay->is_visible();
    grown = Grown{*place, *size, visible && *visible};
  }
  const Grown& g = *grown;
  double scale = overlay->scale_factor().value_or(1.0);
  // Written as a negation so that NaN is replaced too.
  if (!(scale > 0)) scale = 1.0;
  LogicalSize wanted{std::max(*w, kOverlayWidth), std::max(*h, kOverlayHeight)};
  std::optional<Monitor> m = monitor_of(app, g);
  if (m) {
    // The work area is physical, so it is divided by the scale: 2880 / 1.5 = 1920 logical pixels.
    // The inner max keeps the limit from falling below the overlay's own width.
    wanted.width = std::min(wanted.width, std::max(kOverlayWidth, m->work_area_size.width / scale));
    wanted.height =
        std::min(wanted.height, std::max(kOverlayHeight, m->work_area_size.height / scale));
  }
  const std::int64_t grown_width = round_to_i32(wanted.width * scale);
  const std::int64_t grown_height = round_to_i32(wanted.height * scale);
  bool right = true;
  if (m) {
    std::int64_t area_left = m->work_area_position.x;
    std::int64_t area_right = area_left + m->work_area_size.width;
    // Both rooms include the pill. At x = 1800, 52 wide, in an area from 0 to 1920, they are 120
    // and 1852, so a width of 300 grows left and starts at 1800 + 52 - 300 = 1552.
    std::int64_t room_right = area_right - g.place.x;
    std::int64_t room_left = std::int64_t{g.place.x} + g.size.width - area_left;
    right = grown_width <= room_right || room_right >= room_left;
  }
  const std::int64_t x = right ? g.place.x : std::int64_t{g.place.x} + g.size.width - grown_width;
  // Half the extra height goes above the pill: from 51 to 66 pixels, 15 / 2 gives 7, so y = 800
  // becomes 793.
  const std::int64_t y = std::int64_t{g.place.y} - (grown_height - std::int64_t{g.size.height}) / 2;

  // Set before the window is moved, so the tracker does not pull it away in between.
  message.shown.store(true);
  if (auto r = overlay->set_position(PhysicalPosition{saturate_i32(x), saturate_i32(y)}); !r) {
    return error_text(r.error().message);
  }
  if (auto r = overlay->set_size(wanted); !r) return error_text(r.error().message);
  if (auto r = overlay->set_always_on_top(true); !r) return error_text(r.error().message);
  auto visible = overlay->is_visible();
  if (!visible || !*visible) {
    if (auto r = overlay->show(); !r) return error_text(r.error().message);
  }
  return Json{{"side", right ? "right" : "left"}};
}

store::CommandResult overlay_message_hide(const App& app, DictationReadings readings,
                                          WindowFlags& flags) {
  OverlayMessagePlace& message = flags.overlay_message;
  std::optional<Grown> was;
  {
    std::lock_guard lock(message.mu);
    // Taking the record empties it, so a second end finds nothing and leaves the window alone.
    was = std::exchange(message.before, std::nullopt);
    // Cleared before sync_overlay_visibility runs below, since that rule keeps the overlay shown
    // while a message stands.
    message.shown.store(false);
  }
  if (!was) return Json(nullptr);
  auto overlay = app.get_window(kOverlayWindowLabel);
  if (!overlay) return Json(nullptr);
  // The size first, on the monitor the grown window is on, which its old place is on too.
  if (auto r = overlay->set_size(LogicalSize{kOverlayWidth, kOverlayHeight}); !r) {
    return error_text(r.error().message);
  }
  if (auto r = overlay->set_position(was->place); !r) return error_text(r.error().message);
  // Once the model is ready the general rule decides; before that, the overlay is hidden again
  // only if it was hidden before the message.
  if (readings.model_ready) {
    sync_overlay_visibility(app, readings, flags);
  } else if (!was->was_visible) {
    if (auto r = overlay->hide(); !r) return error_text(r.error().message);
  }
  return Json(nullptr);
}

}  // namespace talvero::shell
