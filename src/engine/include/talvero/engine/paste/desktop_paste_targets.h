// PasteTargets on the platform's PasteDesktop: the Windows-shaped calls by which the paste road
// finds its candidate windows and names the program that owns one. Not thread-safe, like the
// desktop underneath.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/engine/paste/paste_road.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::engine {

// The part of a program path after its last "/" or "\", or none when that part is empty.
std::optional<std::string> program_file_name(std::string_view image_path);

class DesktopPasteTargets : public PasteTargets {
 public:
  // A process's program file as UTF-8 text, or none when it cannot be told.
  using ImagePathLookup = std::function<std::optional<std::string>(std::uint32_t)>;

  // Owner names come from the process layer's image path unless another lookup is given.
  explicit DesktopPasteTargets(platform::PasteDesktop& desktop, ImagePathLookup image_path = {});

  // GetForegroundWindow, then GetAncestor with GA_ROOT, or the window itself without one.
  std::optional<Hwnd> foreground_root_window() override;
  // GetCursorPos, WindowFromPoint there, then its GA_ROOT ancestor or the window itself.
  std::optional<Hwnd> window_under_cursor() override;
  bool is_window(Hwnd window) override;
  // GetWindowThreadProcessId, the image path of that process, its file name.
  std::optional<std::string> owner_program_name(Hwnd window) override;

 private:
  Hwnd root_or_self(Hwnd window);

  platform::PasteDesktop& desktop_;
  ImagePathLookup image_path_;
};

}  // namespace talvero::engine
