/*
 * Gives the shell one shared event sink per application and one process-wide set of devices, each
 * opened at its first use. The device getters work under one mutex and return raw pointers to
 * objects that EngineDevices keeps owning. A failed open returns its error and leaves the slot
 * empty, so the next call tries again.
 */
#include "talvero/shell/engine_services.h"

#include "talvero/platform/portaudio_audio.h"
#include "talvero/platform/x11_key_grab.h"
#include "talvero/platform/x11_keyboard.h"

namespace talvero::shell {

void ShellUiEvents::emit(std::string_view event, const Json& payload) {
  (void)app_.emit(event, payload);
}

std::shared_ptr<ShellUiEvents> ui_events_of(const App& app) {
  if (auto events = app.state<ShellUiEvents>()) return events;
  app.manage<ShellUiEvents>(std::make_shared<ShellUiEvents>(app));
  // Read back from the application, so the caller gets the object that is registered there and
  // shared by later calls.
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
  // Called before the lock below is taken, because audio_host() locks mu_ itself.
  auto host = audio_host();
  if (!host) return err(std::move(host).error());
  std::lock_guard lock(mu_);
  if (!cues_) {
    // Made before the cue player, whose constructor is handed this object.
    system_player_ = std::make_unique<engine::HostSoundPlayer>(**host, system_clock());
    cues_ = std::make_unique<engine::CuePlayer>(**host, system_clock(), *system_player_);
  }
  return cues_.get();
}

namespace {

// The device in `slot`, opened by `open` at the first call that finds it empty.
template <typename Device, typename Open>
Result<Device*, std::string> opened_once(std::unique_ptr<Device>& slot, Open open) {
  if (!slot) {
    auto opened = open();
    if (!opened) return err(std::move(opened).error());
    slot = std::move(opened).value();
  }
  return slot.get();
}

}  // namespace

Result<platform::KeyState*, std::string> EngineDevices::keyboard() {
  std::lock_guard lock(mu_);
  return opened_once(keyboard_, [] { return platform::X11Keyboard::open(nullptr); });
}

Result<platform::KeyGrab*, std::string> EngineDevices::key_grab() {
  std::lock_guard lock(mu_);
  return opened_once(key_grab_, [] { return platform::X11KeyGrab::open(nullptr); });
}

EngineDevices& engine_devices() {
  // Never destroyed: cue and capture threads may still use the devices at exit.
  static EngineDevices* devices = new EngineDevices();
  return *devices;
}

}  // namespace talvero::shell
