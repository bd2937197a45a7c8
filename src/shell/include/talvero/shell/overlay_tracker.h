// The overlay tracker: every 250 ms it moves the overlay to the monitor under the cursor (unless
// the overlay is freely movable) and about every 15 s it sets always-on-top again.
//
// It moves the overlay only when the cursor's monitor differs from the one it last placed it on
// (also after a failed placement, which is retried only on another monitor). Failures are
// printed to stderr with the "[overlay]" prefix. The program runs it on the thread
// "talvero-overlay-tracker" until the process ends.
#pragma once

#include <optional>
#include <string>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/types.h"
#include "talvero/shell/window_flags.h"

namespace talvero::shell {

using platform::shell::App;

class OverlayTracker {
 public:
  // Takes the clock's now as the last always-on-top refresh.
  OverlayTracker(App app, WindowFlags& flags, Clock& clock);

  // One round: sleeps 250 ms on the clock, then follows the cursor and refreshes always-on-top.
  void step();

 private:
  // A monitor's bounds and its work area: a panel that comes or goes moves the overlay too.
  struct Bounds {
    platform::shell::PhysicalPosition position;
    platform::shell::PhysicalSize size;
    platform::shell::PhysicalPosition work_area_position;
    platform::shell::PhysicalSize work_area_size;
    friend bool operator==(const Bounds&, const Bounds&) = default;
  };
  void follow_cursor();
  void refresh_topmost();

  App app_;
  WindowFlags& flags_;
  Clock& clock_;
  std::optional<Bounds> placed_on_;
  MonoTime last_refresh_;
};

// `OverlayTracker::step` forever.
[[noreturn]] void overlay_tracker_loop(App app, WindowFlags& flags = window_flags(),
                                       Clock& clock = system_clock());

// Starts `overlay_tracker_loop` on the detached thread "talvero-overlay-tracker"; fails with the
// system's text when no thread can be made.
Status<std::string> spawn_overlay_tracker(App app, WindowFlags& flags = window_flags(),
                                          Clock& clock = system_clock());

}  // namespace talvero::shell
