// What the running engine needs of the program around it: events to the windows, the
// program's windows and their native handles, the overlay's visibility, the desktop for the
// paste, the devices (keys, microphone, cues), the clock, threads and the sidecar process.
// The shell implements it on the application; tests fake it, so the whole engine runs on
// fakes. An implementation must be usable from any thread and outlive every engine thread
// (the engine holds it shared).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/audio/cue_sounds.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/paste/paste_road.h"
#include "talvero/engine/runtime/runtime_flags.h"
#include "talvero/engine/sidecar/sidecar_client.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "talvero/engine/ui_events.h"
#include "talvero/platform/key_grab.h"
#include "talvero/platform/keyboard.h"
#include "talvero/platform/process.h"

namespace talvero::engine {

// The sidecar as the engine start uses it: the four requests, and the start of its process
// ahead of the first one. Dropping the last reference ends a process it holds.
class RuntimeSidecar : public SidecarRequests {
 public:
  virtual Status<SidecarError> prewarm() = 0;
};

// The program's: a SidecarClient on the spawner.
std::shared_ptr<RuntimeSidecar> make_client_sidecar(SidecarConfig config,
                                                    platform::ProcessSpawner& spawner);

class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;

  virtual UiEvents& events() = 0;
  // The foreground window and the program's windows by label.
  virtual DesktopWindows& windows() = 0;
  virtual PasteTargets& paste_targets() = 0;
  // The native handle of the program's window with this label; none when the window does not
  // exist, its handle cannot be read or is null.
  virtual std::optional<Hwnd> native_handle(std::string_view label) = 0;
  // Brings the overlay's visibility in line with the settings and `flags()`.
  virtual void sync_overlay_visibility() = 0;
  virtual DictationFlags& flags() = 0;

  virtual Clock& clock() = 0;
  // Starts a named thread; a thread handed back is detached by the caller.
  virtual Result<std::thread, std::string> spawn_thread(std::string name,
                                                        std::function<void()> body) = 0;

  // The key state the hotkeys are polled on; the error says why it cannot be read.
  virtual Result<platform::KeyState*, std::string> keyboard() = 0;
  // What keeps the correction hotkey's keys from the window in front; none where nothing can be
  // reserved (the hotkeys are then only read).
  virtual platform::KeyGrab* key_grab() { return nullptr; }
  virtual std::shared_ptr<Recorder> make_recorder(bool use_default_config) = 0;
  // Plays the cue unless the settings turn sounds off; returns at once.
  virtual void play_cue(Cue cue) = 0;

  virtual Result<std::filesystem::path, SidecarError> find_sidecar_script() = 0;
  // A sidecar that starts no process before `prewarm` or its first request.
  virtual std::shared_ptr<RuntimeSidecar> make_sidecar(SidecarConfig config) = 0;
};

}  // namespace talvero::engine
