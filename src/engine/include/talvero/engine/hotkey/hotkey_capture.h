// Hotkey capture: the settings page sets a hotkey by pressing it. `hotkey_capture_start` runs
// one capture on a thread "talvero-hotkey-capture" that polls every key and button with a
// token every 20 ms and reports the growing combination ("hotkey:capture-update"), the final
// one once every key is let go ("hotkey:capture-complete"), or a cancel by Escape
// ("hotkey:capture-cancelled", payload the capture id). Keys held when the capture starts are
// ignored until everything has been let go once. While a capture runs the dictation hotkeys
// are paused (HotkeyCaptureFlags); a newer start or `hotkey_capture_cancel` ends it silently.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/engine/command_result.h"
#include "talvero/engine/hotkey/hotkey_capture_flags.h"
#include "talvero/engine/ui_events.h"
#include "talvero/platform/keyboard.h"

namespace talvero::engine {

// The 116 names a capture watches: the key table's names in order, then a-z, 0-9, f1-f24 and
// num-0 to num-9. Built once.
std::span<const std::string> capture_key_names();

// The names in capture order: by rank (ctrl, alt, shift, win, then other keys, then mouse
// buttons), then by their bytes.
std::vector<std::string> held_key_tokens(const std::set<std::string>& names);

// Display text of tokens, such as "STRG+WIN" or "STRG+MAUS LINKS".
std::string combo_label(std::span<const std::string> tokens);

// {"captureId", "tokens", "label"} of "hotkey:capture-update" and "hotkey:capture-complete".
Json hotkey_capture_payload(const std::string& capture_id, const std::vector<std::string>& tokens);

using ThreadSpawner =
    std::function<Result<std::thread, std::string>(std::string name, std::function<void()> fn)>;

// What a capture runs on; everything must outlive the capture threads.
struct HotkeyCaptureEnv {
  UiEvents& events;
  platform::KeyState& keys;
  Clock& clock;
  HotkeyCaptureFlags& flags;
  // Starts the capture thread; empty means spawn_named_thread. A thread handed back is
  // detached, so a spawner that joins its threads itself hands back an empty one.
  ThreadSpawner spawn;
};

// The capture thread's body for the capture that owns `generation`.
void hotkey_capture_loop(const HotkeyCaptureEnv& env, const std::string& capture_id,
                         std::uint64_t generation);

// Command hotkey_capture_start {captureId}: null, or "hotkey listener failed to start: {}".
CommandResult hotkey_capture_start(const HotkeyCaptureEnv& env, const std::string& capture_id);

// Command hotkey_capture_cancel: null; ends whichever capture runs, without an event.
CommandResult hotkey_capture_cancel(HotkeyCaptureFlags& flags);

}  // namespace talvero::engine
