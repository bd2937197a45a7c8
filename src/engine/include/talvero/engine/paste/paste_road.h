// The paste road: puts a dictated text into the window the user was working in. It collects up
// to three candidate windows (the press target, the foreground window, the window under the
// cursor; never one of the program's own, never twice), writes the text to a temporary file and
// starts fernhand once per candidate until one attempt succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/paste/paste_helper.h"
#include "talvero/platform/process.h"

namespace talvero::engine {

// What the road asks of the desktop. The shell implements it on the display; tests fake it.
class PasteTargets {
 public:
  virtual ~PasteTargets() = default;
  // The top-level window in front (itself when it has no root ancestor), or none.
  virtual std::optional<Hwnd> foreground_root_window() = 0;
  // The top-level window under the mouse cursor, or none (also when asking fails).
  virtual std::optional<Hwnd> window_under_cursor() = 0;
  virtual bool is_window(Hwnd window) = 0;
  // The file name of the program that owns the window, or none when it cannot be told.
  virtual std::optional<std::string> owner_program_name(Hwnd window) = 0;
};

struct PasteReport {
  bool ok = false;
  // On success "eingefuegt in {} ({} Zeichen, ctrl+v)"; on failure the PasteError's text.
  std::string detail;
  std::optional<Hwnd> window;  // the window that took the paste
  std::uint64_t paste_ms = 0;
};

// The candidates in order: press target, foreground root window, window under the cursor;
// each kept when present, not 0, not one of `own_windows` and not already listed.
std::vector<Hwnd> paste_candidates(std::optional<Hwnd> press_target, PasteTargets& desktop,
                                   std::span<const Hwnd> own_windows);

struct PasteRoadEnv {
  PasteTargets& desktop;
  platform::ProcessSpawner& spawner;
  Clock& clock;
  std::function<Result<std::filesystem::path, PasteError>()> locate_helper = [] {
    return locate_paste_helper();
  };
  // Called once, when the road has found its candidates and written the text file (or has
  // failed before that), before any attempt and any log line of the road: what must be done
  // before fernhand starts can go on meanwhile. Its time does not count in `paste_ms`.
  std::function<void()> before_attempts = {};
};

// Pastes the text and writes the road's log lines (standard error and the tag "paste").
PasteReport paste_into_target(std::string_view text, std::optional<Hwnd> press_target,
                              std::span<const Hwnd> own_windows, PasteRoadEnv& env);

}  // namespace talvero::engine
