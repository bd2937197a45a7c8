/*
 * Gives the code that applies settings its access to the running shell: it moves the overlay
 * window, emits events and brings the overlay's visibility up to date. The overlay is looked up by
 * its label on each call, and where it is missing the placing methods report success, as there is
 * nothing to move. Window errors are passed on as plain text.
 */
#include "talvero/shell/settings_effects.h"

#include "talvero/shell/window_placement.h"

namespace talvero::shell {

ShellSettingsEffects::ShellSettingsEffects(App app, DictationReadingsSource readings,
                                           WindowFlags& flags)
    : app_(std::move(app)), readings_(std::move(readings)), flags_(flags) {}

bool ShellSettingsEffects::exchange_overlay_freely_movable(bool freely) {
  return flags_.overlay_freely_movable.exchange(freely);
}

bool ShellSettingsEffects::overlay_exists() {
  return app_.get_window(kOverlayWindowLabel).has_value();
}

Status<std::string> ShellSettingsEffects::restore_overlay_position(std::int32_t x, std::int32_t y) {
  auto overlay = app_.get_window(kOverlayWindowLabel);
  if (!overlay) return Unit{};
  auto r = shell::restore_overlay_position(*overlay, x, y);
  if (!r) return err(r.error().text());
  return Unit{};
}

Status<std::string> ShellSettingsEffects::place_overlay_default() {
  auto overlay = app_.get_window(kOverlayWindowLabel);
  if (!overlay) return Unit{};
  auto r = shell::place_overlay_default(*overlay);
  if (!r) return err(r.error().text());
  return Unit{};
}

void ShellSettingsEffects::emit_event(std::string_view name, const Json& payload) {
  (void)app_.emit(name, payload);
}

void ShellSettingsEffects::sync_overlay_visibility() {
  // Without a source of readings, default-constructed readings are used.
  shell::sync_overlay_visibility(app_, readings_ ? readings_() : DictationReadings{});
}

}  // namespace talvero::shell
