// Where windows go: the monitor under the cursor, the overlay's default place at the bottom
// centre of that monitor's work area, a saved overlay position, and the overlay's bounds.
//
// The overlay is 52 by 34 logical pixels. Its default place is computed in the target monitor's
// own physical pixels (its scale turns the logical sizes into physical ones), so it lands where
// it should whatever monitor the window sits on before the move. Without a monitor it goes to
// (20, 20) logical. Window operations go through the shell and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/types.h"
#include "talvero/platform/shell/window.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::LogicalPosition;
using platform::shell::Monitor;
using platform::shell::PhysicalPosition;
using platform::shell::ShellStatus;
using platform::shell::Window;

inline constexpr std::string_view kOverlayWindowLabel = "overlay";
inline constexpr double kOverlayWidth = 52;   // logical pixels
inline constexpr double kOverlayHeight = 34;  // logical pixels
// How far the overlay's top edge sits above the work area's bottom edge, in logical pixels.
inline constexpr double kOverlayBottomOffset = 17 + 17;
inline constexpr LogicalPosition kOverlayFallbackPosition{20, 20};

struct OverlayError {
  enum class Kind { kMonitorLookup, kWindowOp };
  Kind kind = Kind::kWindowOp;
  std::string message;

  // "monitor lookup failed: {}" or "window op failed: {}".
  std::string text() const;
  friend bool operator==(const OverlayError&, const OverlayError&) = default;
};

// The first monitor (in the shell's order) whose bounds hold the cursor; the first monitor when
// none does or the cursor cannot be read. Errors: "monitors: {}" with the shell's text, or
// "no monitors found".
Result<Monitor, std::string> monitor_under_cursor(const App& app);

// The overlay's default top-left on `monitor`, in physical pixels: horizontally centred in the
// work area, its top edge `kOverlayBottomOffset` logical pixels above the work area's bottom.
PhysicalPosition overlay_default_position(const Monitor& monitor);

// Moves the window to (x, y) physical pixels.
ShellStatus set_window_position(const Window& window, std::int32_t x, std::int32_t y);

// Places the overlay at its fixed size and always on top, at `position`, stopping at the first
// failing operation (`kWindowOp` with the shell's text). A physical position is taken on the
// monitor that holds it, so the size there follows that monitor's scale.
Status<OverlayError> set_overlay_bounds(const Window& overlay, PhysicalPosition position);
Status<OverlayError> set_overlay_bounds(const Window& overlay, LogicalPosition position);

// The overlay at its default place on the monitor under the cursor; when no monitor can be
// determined prints "[overlay] monitor fallback used: {}" to stderr and uses (20, 20) logical.
Status<OverlayError> place_overlay_default(const Window& overlay);

// The overlay at the saved (x, y) physical pixels, always on top, when its rectangle overlaps a
// monitor (a touching edge does not count): true. No such monitor: false, nothing changed.
// `kMonitorLookup` ("monitors: {}") when the monitors cannot be read; `kWindowOp` when a window
// operation fails.
Result<bool, OverlayError> restore_overlay_position(const Window& overlay, std::int32_t x,
                                                    std::int32_t y);

}  // namespace talvero::shell
