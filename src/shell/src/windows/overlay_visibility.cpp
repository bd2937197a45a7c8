/*
 * Shows or hides the overlay according to the stored settings and the engine's readings, and
 * leaves it as it is until the model is ready.
 */
#include "talvero/shell/overlay_visibility.h"

#include <fmt/format.h>

#include "talvero/shell/window_placement.h"
#include "talvero/store/settings.h"

namespace talvero::shell {

void sync_overlay_visibility(const App& app, DictationReadings readings, const WindowFlags& flags) {
  auto overlay = app.get_window(kOverlayWindowLabel);
  if (!overlay) return;
  if (!readings.model_ready) return;
  store::RawSettings settings = store::load_settings();
  // A shown message counts like a busy dictation: it lifts the recording-only limit but does not
  // override a disabled overlay.
  bool wanted = settings.overlay_enabled.value_or(true) &&
                (!settings.overlay_show_only_while_recording.value_or(false) ||
                 readings.dictation_busy || flags.overlay_message.shown.load());
  auto visible = overlay->is_visible();
  // An unreadable state is taken as the opposite of the wanted one, so the call below is made.
  bool current = visible ? *visible : !wanted;
  if (wanted == current) return;
  auto r = wanted ? overlay->show() : overlay->hide();
  if (!r) fmt::print(stderr, "[overlay] visibility sync failed: {}\n", r.error().message);
}

}  // namespace talvero::shell
