// What the engine's commands run on, as the shell provides it: events to every window, and the
// devices shared by the commands (the audio host, the cue player on it, the key state the
// hotkey capture polls, the key grab of the correction hotkey), each opened at its first use
// and kept until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/engine/audio/cue_sounds.h"
#include "talvero/engine/ui_events.h"
#include "talvero/platform/audio.h"
#include "talvero/platform/key_grab.h"
#include "talvero/platform/keyboard.h"
#include "talvero/platform/shell/app.h"

namespace talvero::shell {

using platform::shell::App;

// Engine events to every window of the application; the shell's failures are dropped.
class ShellUiEvents : public engine::UiEvents {
 public:
  explicit ShellUiEvents(App app) : app_(std::move(app)) {}
  void emit(std::string_view event, const Json& payload) override;

 private:
  App app_;
};

// The application's ShellUiEvents, managed on first use so that streams and threads that emit
// can hold it as long as the application lives.
std::shared_ptr<ShellUiEvents> ui_events_of(const App& app);

class EngineDevices {
 public:
  // PortAudio; an open that failed is tried again at the next call.
  Result<platform::AudioHost*, std::string> audio_host();
  // The cue player on the audio host.
  Result<engine::CuePlayer*, std::string> cue_player();
  // The X display's key state ($DISPLAY); retried like the audio host.
  Result<platform::KeyState*, std::string> keyboard();
  // The key grab on the X display ($DISPLAY) for the correction hotkey; retried likewise.
  Result<platform::KeyGrab*, std::string> key_grab();

 private:
  std::mutex mu_;
  std::unique_ptr<platform::AudioHost> host_;
  std::unique_ptr<engine::HostSoundPlayer> system_player_;
  std::unique_ptr<engine::CuePlayer> cues_;
  std::unique_ptr<platform::KeyState> keyboard_;
  std::unique_ptr<platform::KeyGrab> key_grab_;
};

// The program's devices.
EngineDevices& engine_devices();

}  // namespace talvero::shell
