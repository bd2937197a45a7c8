// RuntimeContext: the running engine's record, built once by `start_runtime` and shared by the
// runtime loop, the transcription worker and the shell's commands ("rt"). It lives until the
// process ends; the engine has no stop.
//
// TranscriptionJob: what the runtime loop hands the worker for each accepted release.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "talvero/common/channel.h"
#include "talvero/common/clock.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/hotkey/hotkey_event.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/engine/runtime/runtime_parts.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/engine/runtime/runtime_state.h"
#include "talvero/engine/streaming/streaming.h"

namespace talvero::engine {

struct TranscriptionJob {
  std::optional<Hwnd> target;                // press_target as it stood at the release
  std::vector<float> samples;                // 16 kHz mono
  std::optional<StreamingResult> streaming;  // the watcher's result, when usable
  MonoTime released_at{};
  std::uint64_t generation = 0;
};

struct RuntimeContext {
  std::shared_ptr<RuntimeHost> host;
  DictationParts parts;
  // Nothing sends on it: it keeps the hotkey channel open while the context lives.
  Sender<HotkeyEvent> hotkey_events;
  Sender<TranscriptionJob> jobs;
  // The native handles of "main" and "overlay" as found at the start.
  std::vector<Hwnd> own_windows;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<SidecarRequests> sidecar;
  std::shared_ptr<SharedRuntimeState> state;
  // Raised by the runtime loop at every accepted release.
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<WindowSlot> press_target;
  std::shared_ptr<CorrectionState> corrections;
  // Set by the model-ready watch; presses are refused before, and told why: the loading text of
  // the time since the watch began, or the start's error once the watch gave up (the start's
  // status, which outlives the engine like the watch's does).
  std::shared_ptr<std::atomic<bool>> model_ready;
  MonoTime loading_since{};
  const RuntimeStartStatusSlot* start_status = nullptr;
  std::shared_ptr<HotkeyState> hotkeys;
  // The "cpu" profile: the streaming watcher runs during recordings.
  bool streaming_enabled = false;
};

}  // namespace talvero::engine
