/*
 * Answers questions about desktop windows for pasting: which top-level window is in front or under
 * the cursor, and which program owns a window. Each answer is built from a few desktop calls, and
 * a failed or empty step ends it with nullopt.
 */
#include "talvero/engine/paste/desktop_paste_targets.h"

#include "talvero/platform/process_image.h"

namespace talvero::engine {

// Both separators count on every platform. A path that ends in one, such as "/usr/bin/", has no
// file name and gives nullopt.
std::optional<std::string> program_file_name(std::string_view image_path) {
  std::size_t separator = image_path.find_last_of("/\\");
  std::string_view name =
      separator == std::string_view::npos ? image_path : image_path.substr(separator + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// An empty lookup is replaced by the platform's own, so image_path_ can be called without a check.
DesktopPasteTargets::DesktopPasteTargets(platform::PasteDesktop& desktop,
                                         ImagePathLookup image_path)
    : desktop_(desktop),
      image_path_(image_path ? std::move(image_path) : platform::process_image_path) {}

Hwnd DesktopPasteTargets::root_or_self(Hwnd window) {
  Hwnd root = desktop_.get_ancestor(window, platform::kGaRoot);
  return root != 0 ? root : window;
}

std::optional<Hwnd> DesktopPasteTargets::foreground_root_window() {
  Hwnd foreground = desktop_.get_foreground_window();
  if (foreground == 0) return std::nullopt;
  return root_or_self(foreground);
}

std::optional<Hwnd> DesktopPasteTargets::window_under_cursor() {
  platform::Point cursor;
  if (!desktop_.get_cursor_pos(&cursor)) return std::nullopt;
  Hwnd window = desktop_.window_from_point(cursor);
  if (window == 0) return std::nullopt;
  return root_or_self(window);
}

bool DesktopPasteTargets::is_window(Hwnd window) { return desktop_.is_window(window); }

std::optional<std::string> DesktopPasteTargets::owner_program_name(Hwnd window) {
  std::uint32_t process_id = 0;
  (void)desktop_.get_window_thread_process_id(window, &process_id);
  // The id stays 0 when the call finds no owner, so the lookup is not asked about process 0.
  if (process_id == 0) return std::nullopt;
  auto path = image_path_(process_id);
  if (!path) return std::nullopt;
  return program_file_name(*path);
}

}  // namespace talvero::engine
