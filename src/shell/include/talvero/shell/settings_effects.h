// What a successful settings_patch does to the overlay, on the shell's windows: the freely
// movable flag, its placement, the event to all windows and its visibility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvero/common/json.h"
#include "talvero/platform/shell/app.h"
#include "talvero/shell/overlay_visibility.h"
#include "talvero/shell/window_flags.h"
#include "talvero/store/settings.h"

namespace talvero::shell {

class ShellSettingsEffects : public store::SettingsPatchEffects {
 public:
  // `readings` gives the engine's state for the visibility rule; empty reads as all false.
  explicit ShellSettingsEffects(App app, DictationReadingsSource readings = {},
                                WindowFlags& flags = window_flags());

  bool exchange_overlay_freely_movable(bool freely) override;
  bool overlay_exists() override;
  // A saved position on no monitor leaves the overlay where it is and counts as success.
  Status<std::string> restore_overlay_position(std::int32_t x, std::int32_t y) override;
  Status<std::string> place_overlay_default() override;
  void emit_event(std::string_view name, const Json& payload) override;
  void sync_overlay_visibility() override;

 private:
  App app_;
  DictationReadingsSource readings_;
  WindowFlags& flags_;
};

}  // namespace talvero::shell
