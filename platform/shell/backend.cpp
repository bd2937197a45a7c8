/*
 * Derives the single-property window queries from window_state, so a backend that can report the
 * whole state answers these too. Each query fetches the state anew, and two queries in a row may
 * therefore describe different moments.
 */
#include "talvero/platform/shell/backend.h"

namespace talvero::platform::shell {

namespace {
// T cannot be deduced from the arguments, so callers name it. A failed lookup passes its error on
// unchanged, and `field` runs only on a state that was obtained.
template <typename T, typename F>
Result<T, ShellError> from_state(const Backend& b, std::string_view label, F field) {
  auto s = b.window_state(label);
  if (!s) return err(std::move(s).error());
  return field(*s);
}
}  // namespace

Result<bool, ShellError> Backend::is_visible(std::string_view label) const {
  return from_state<bool>(*this, label, [](const WindowState& s) { return s.visible; });
}
Result<bool, ShellError> Backend::is_minimized(std::string_view label) const {
  return from_state<bool>(*this, label, [](const WindowState& s) { return s.minimized; });
}
Result<bool, ShellError> Backend::is_focused(std::string_view label) const {
  return from_state<bool>(*this, label, [](const WindowState& s) { return s.focused; });
}
Result<PhysicalPosition, ShellError> Backend::outer_position(std::string_view label) const {
  return from_state<PhysicalPosition>(*this, label,
                                      [](const WindowState& s) { return s.position; });
}
Result<PhysicalSize, ShellError> Backend::outer_size(std::string_view label) const {
  return from_state<PhysicalSize>(*this, label, [](const WindowState& s) { return s.size; });
}

// Only builds the error and looks nothing up; Core::invoke sends the same text to a page whose
// window is gone.
ShellError window_not_found(std::string_view label) {
  return ShellError{"window not found: " + std::string(label)};
}

}  // namespace talvero::platform::shell
