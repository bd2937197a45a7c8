/*
 * Answers what the engine asks of its surroundings from the application handle, the shell's shared
 * objects and the process-wide devices. Making the host requests no audio or key device; each is
 * opened by the first call that needs it. A device that does not open reaches the engine as an
 * error from keyboard() or from a recorder's start, while the key grab and the cues print a line
 * and the engine goes on without them.
 */
#include "shell_runtime_host.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "talvero/common/thread.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/shell/dictation_readings.h"
#include "talvero/shell/engine_services.h"
#include "talvero/shell/overlay_visibility.h"
#include "talvero/shell/shell_desktop.h"

namespace talvero::shell {

namespace {

using engine::AudioError;

// The microphone recorder on the program's audio host, made at the first start that finds the
// host, so an audio library that comes up later is still used.
class DeviceRecorder : public engine::Recorder {
 public:
  explicit DeviceRecorder(bool use_default_config) : use_default_config_(use_default_config) {}

  Status<AudioError> start(const std::optional<std::string>& mic_label) override {
    auto recorder = open();
    // A missing audio host is reported as a backend error; nothing is kept from the failed
    // attempt, so the next start looks for the host again.
    if (!recorder) return err(AudioError{AudioError::Kind::kBackend, recorder.error()});
    return (*recorder)->start(mic_label);
  }
  void stop() override {
    if (engine::MicRecorder* recorder = opened()) recorder->stop();
  }
  // Does not open the host: before the first start that finds one there is no recorder, and the
  // result is simply empty.
  std::vector<float> take_samples() override {
    engine::MicRecorder* recorder = opened();
    return recorder ? recorder->take_samples() : std::vector<float>{};
  }
  std::vector<float> snapshot() override {
    engine::MicRecorder* recorder = opened();
    return recorder ? recorder->snapshot() : std::vector<float>{};
  }
  void set_level_callback(engine::LevelCallback callback) override {
    std::lock_guard lock(mu_);
    // Copied rather than moved, because the callback is kept for a recorder that open() makes
    // later and also goes to one that exists now.
    callback_ = callback;
    if (recorder_) recorder_->set_level_callback(std::move(callback));
  }

 private:
  // The returned pointer is used after mu_ is released. That works because recorder_ is filled
  // once and neither reset nor replaced while this object lives.
  Result<engine::MicRecorder*, std::string> open() {
    std::lock_guard lock(mu_);
    if (!recorder_) {
      auto host = engine_devices().audio_host();
      if (!host) return err(std::move(host).error());
      recorder_ =
          std::make_unique<engine::MicRecorder>(**host, system_clock(), use_default_config_);
      if (callback_) recorder_->set_level_callback(callback_);
    }
    return recorder_.get();
  }
  // Null until open() has succeeded once. The lock covers reading the pointer, not the calls then
  // made through it.
  engine::MicRecorder* opened() {
    std::lock_guard lock(mu_);
    return recorder_.get();
  }

  const bool use_default_config_;
  std::mutex mu_;
  std::unique_ptr<engine::MicRecorder> recorder_;
  engine::LevelCallback callback_;
};

class ShellRuntimeHost : public engine::RuntimeHost {
 public:
  explicit ShellRuntimeHost(App app)
      : app_(std::move(app)), events_(ui_events_of(app_)), desktop_(shell_desktop_of(app_)) {}

  engine::UiEvents& events() override { return *events_; }
  engine::DesktopWindows& windows() override { return *desktop_; }
  engine::PasteTargets& paste_targets() override { return *desktop_; }
  std::optional<engine::Hwnd> native_handle(std::string_view label) override {
    // An unknown label, a window without a handle and a handle of 0 all come out as nullopt, so
    // the engine does not get 0 as a window.
    auto window = app_.get_window(label);
    if (!window) return std::nullopt;
    auto handle = window->native_handle();
    if (!handle || *handle == 0) return std::nullopt;
    return *handle;
  }
  void sync_overlay_visibility() override {
    // The qualifier is needed: inside the class the bare name finds this member, which takes no
    // arguments.
    shell::sync_overlay_visibility(app_, engine_dictation_readings());
  }
  engine::DictationFlags& flags() override { return engine::dictation_flags(); }

  Clock& clock() override { return system_clock(); }
  Result<std::thread, std::string> spawn_thread(std::string name,
                                                std::function<void()> body) override {
    return spawn_named_thread(std::move(name), std::move(body));
  }

  Result<platform::KeyState*, std::string> keyboard() override {
    return engine_devices().keyboard();
  }
  // Null tells the engine that there is no grab; the reason goes to stderr at each failing call.
  platform::KeyGrab* key_grab() override {
    auto grab = engine_devices().key_grab();
    if (grab) return *grab;
    fmt::print(stderr, "[hotkey] correction hotkey not reserved: {}\n", grab.error());
    return nullptr;
  }
  std::shared_ptr<engine::Recorder> make_recorder(bool use_default_config) override {
    // Succeeds even without an audio library, since the host is not looked for until the recorder
    // starts.
    return std::make_shared<DeviceRecorder>(use_default_config);
  }
  void play_cue(engine::Cue cue) override {
    auto cues = engine_devices().cue_player();
    if (!cues) {
      fmt::print(stderr, "[sound] audio library unavailable: {}\n", cues.error());
      return;
    }
    (*cues)->play_cue_if_enabled(cue);
  }

  Result<std::filesystem::path, engine::SidecarError> find_sidecar_script() override {
    return engine::find_sidecar_script();
  }
  std::shared_ptr<engine::RuntimeSidecar> make_sidecar(engine::SidecarConfig config) override {
    return engine::make_client_sidecar(std::move(config), platform::system_process_spawner());
  }

 private:
  // Must stay declared before events_ and desktop_: members are initialised in this order, and
  // both are obtained from app_.
  App app_;
  std::shared_ptr<ShellUiEvents> events_;
  std::shared_ptr<ShellDesktop> desktop_;
};

}  // namespace

std::shared_ptr<engine::RuntimeHost> make_shell_runtime_host(const platform::shell::App& app) {
  return std::make_shared<ShellRuntimeHost>(app);
}

}  // namespace talvero::shell
