#include "talvero/shell/engine_services.h"

#include "talvero/platform/portaudio_audio.h"
#include "talvero/platform/x11_keyboard.h"

namespace talvero::shell {

void ShellUiEvents::emit(std::string_view event, const Json& payload) {
  (void)app_.emit(event, payload);
}

std::shared_ptr<ShellUiEvents> ui_events_of(const App& app) {
  if (auto events = app.state<ShellUiEvents>()) return events;
  app.manage<ShellUiEvents>(std::make_shared<ShellUiEvents>(app));
  return app.state<ShellUiEvents>();
}

Result<platform::AudioHost*, std::string> EngineDevices::audio_host() {
  std::lock_guard lock(mu_);
  if (!host_) {
    auto opened = platform::open_portaudio_host();
    if (!opened) return err(std::move(opened).error());
    host_ = std::move(opened).value();
  }
  return host_.get();
}

Result<engine::CuePlayer*, std::string> EngineDevices::cue_player() {
  auto host = audio_host();
  if (!host) return err(std::move(host).error());
  std::lock_guard lock(mu_);
  if (!cues_) {
    system_player_ = std::make_unique<engine::HostSoundPlayer>(**host, system_clock());
    cues_ = std::make_unique<engine::CuePlayer>(**host, system_clock(), *system_player_);
  }
  return cues_.get();
}

Result<platform::KeyState*, std::string> EngineDevices::keyboard() {
  std::lock_guard lock(mu_);
  if (!keyboard_) {
    auto opened = platform::X11Keyboard::open(nullptr);
    if (!opened) return err(std::move(opened).error());
    keyboard_ = std::move(opened).value();
  }
  return keyboard_.get();
}

EngineDevices& engine_devices() {
  // Never destroyed: cue and capture threads may still use the devices at exit.
  static EngineDevices* devices = new EngineDevices();
  return *devices;
}

}  // namespace talvero::shell
