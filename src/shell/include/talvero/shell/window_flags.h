// The process-wide flags of the main window's first showing and of the overlay.
//
// Each is an atomic boolean, false at start and never reset. `show_main_requested` is set by the
// setup sequence when the main window is to be shown at start; `ui_ready` when the front end
// reports its first frame; `main_shown` by the first showing at start that gets past its check;
// `overlay_freely_movable` mirrors the setting overlay_freely_movable (while true the tracker
// leaves the overlay where the user put it). Functions that read or write them take a
// `WindowFlags&` so tests can use their own; the program uses `window_flags()`.
#pragma once

#include <atomic>

namespace talvero::shell {

struct WindowFlags {
  std::atomic<bool> show_main_requested{false};     // SHOW_MAIN_REQUESTED
  std::atomic<bool> ui_ready{false};                // UI_READY
  std::atomic<bool> main_shown{false};              // MAIN_SHOWN
  std::atomic<bool> overlay_freely_movable{false};  // OVERLAY_FREELY_MOVABLE
};

// The program's one set of flags.
WindowFlags& window_flags();

}  // namespace talvero::shell
