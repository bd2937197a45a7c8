// The process-wide flags of the main window's first showing and of the overlay.
//
// Each is an atomic boolean, false at start and never reset. `show_main_requested` is set by the
// setup sequence when the main window is to be shown at start; `ui_ready` when the front end
// reports its first frame; `main_shown` by the first showing at start that gets past its check;
// `overlay_freely_movable` mirrors the setting overlay_freely_movable (while true the tracker
// leaves the overlay where the user put it). Beside them, while the overlay is grown for a
// message (overlay_message.h), where it stood before. Functions that read or write them take a
// `WindowFlags&` so tests can use their own; the program uses `window_flags()`.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "talvero/platform/shell/types.h"

namespace talvero::shell {

// The overlay's place and size before it grew for a message, and whether it was shown.
struct OverlayBeforeMessage {
  platform::shell::PhysicalPosition place;
  platform::shell::PhysicalSize size;
  bool was_visible = false;
};

struct OverlayMessagePlace {
  // True while grown: the visibility rule wants it shown, the tracker leaves it be.
  std::atomic<bool> shown{false};
  std::mutex mu;  // guards `before`
  std::optional<OverlayBeforeMessage> before;
};

struct WindowFlags {
  std::atomic<bool> show_main_requested{false};     // SHOW_MAIN_REQUESTED
  std::atomic<bool> ui_ready{false};                // UI_READY
  std::atomic<bool> main_shown{false};              // MAIN_SHOWN
  std::atomic<bool> overlay_freely_movable{false};  // OVERLAY_FREELY_MOVABLE
  OverlayMessagePlace overlay_message;
};

// The program's one set of flags.
WindowFlags& window_flags();

}  // namespace talvero::shell
