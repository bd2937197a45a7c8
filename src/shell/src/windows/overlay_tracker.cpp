/*
 * Keeps the overlay on the monitor under the cursor and above other windows, from a background
 * thread that works in rounds. Each round sleeps, follows the cursor unless the overlay is freely
 * movable or holds a message, and then renews always-on-top when it is due. Failures are printed
 * and the rounds go on.
 */
#include "talvero/shell/overlay_tracker.h"

#include <fmt/format.h>

#include <chrono>

#include "talvero/common/thread.h"
#include "talvero/shell/window_placement.h"

namespace talvero::shell {

namespace {

constexpr std::chrono::milliseconds kRoundInterval{250};
// Always-on-top is set again once more than this many whole seconds have passed.
constexpr std::chrono::seconds kTopmostRefreshAfter{14};

}  // namespace

// Counting starts at construction, so the first topmost refresh waits a full interval.
OverlayTracker::OverlayTracker(App app, WindowFlags& flags, Clock& clock)
    : app_(std::move(app)), flags_(flags), clock_(clock), last_refresh_(clock.mono_now()) {}

void OverlayTracker::step() {
  clock_.sleep_for(kRoundInterval);
  if (!app_.get_window(kOverlayWindowLabel)) return;
  // A message beside the pill holds the grown window where it is until it ends.
  if (!flags_.overlay_freely_movable.load() && !flags_.overlay_message.shown.load()) {
    follow_cursor();
  }
  refresh_topmost();
}

void OverlayTracker::follow_cursor() {
  auto m = monitor_under_cursor(app_);
  if (!m) return;
  Bounds bounds{m->position, m->size, m->work_area_position, m->work_area_size};
  // The work area is compared too, so a change to it places the overlay again on the same monitor.
  if (placed_on_ == bounds) return;
  // Remembered before placing, so a failed placement is retried only on another monitor.
  placed_on_ = bounds;
  auto overlay = app_.get_window(kOverlayWindowLabel);
  if (!overlay) return;
  Status<OverlayError> placed = Unit{};
  // Looked up again, so the position comes from the monitor under the cursor at this moment.
  if (auto again = monitor_under_cursor(app_)) {
    placed = set_overlay_bounds(*overlay, overlay_default_position(*again));
  } else {
    placed = err(OverlayError{OverlayError::Kind::kMonitorLookup, std::move(again).error()});
  }
  if (!placed)
    fmt::print(stderr, "[overlay] tracker reposition failed: {}\n", placed.error().text());
}

void OverlayTracker::refresh_topmost() {
  MonoTime now = clock_.mono_now();
  // The cast drops fractions: 14.9 seconds count as 14 and still wait, 15 are enough.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_refresh_) <=
      kTopmostRefreshAfter) {
    return;
  }
  // Noted before the attempt, so a failure waits for the next interval instead of repeating every
  // round.
  last_refresh_ = now;
  auto overlay = app_.get_window(kOverlayWindowLabel);
  if (!overlay) return;
  if (auto r = overlay->set_always_on_top(true); !r) {
    fmt::print(stderr, "[overlay] topmost refresh failed: {}\n", r.error().message);
  }
}

void overlay_tracker_loop(App app, WindowFlags& flags, Clock& clock) {
  OverlayTracker tracker(std::move(app), flags, clock);
  for (;;) tracker.step();
}

Status<std::string> spawn_overlay_tracker(App app, WindowFlags& flags, Clock& clock) {
  // The thread is detached and loops without end, so `flags` and `clock`, captured by reference,
  // must outlive it; `app` is moved into the closure.
  auto thread = spawn_named_thread(
      "talvero-overlay-tracker",
      [app = std::move(app), &flags, &clock] { overlay_tracker_loop(app, flags, clock); });
  if (!thread) return err(std::move(thread).error());
  thread->detach();
  return Unit{};
}

}  // namespace talvero::shell
