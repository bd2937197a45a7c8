// The steps of a dictation that other parts of the engine carry out: the streaming watcher
// while a recording runs, the rest of a streamed recording at the end, and the paste road.
// The program wires the real ones; tests script them.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/paste/paste_road.h"
#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "talvero/engine/streaming/streaming.h"

namespace talvero::engine {

struct DictationParts {
  // The body of "talvero-waechter": runs until `run` is cleared or a window fails.
  std::function<StreamingResult(Recorder& recorder, SidecarRequests& sidecar, std::string language,
                                const std::atomic<bool>& run)>
      watch_streaming;
  std::function<Result<TailText, WindowError>(
      SidecarRequests& sidecar, std::span<const float> samples, const std::string& language,
      const StreamingResult& result)>
      transcribe_tail;
  // `before_attempts` as in PasteRoadEnv.
  std::function<PasteReport(std::string_view text, std::optional<Hwnd> target,
                            std::span<const Hwnd> own_windows,
                            std::function<void()> before_attempts)>
      paste;
};

// run_streaming_watcher and paste_into_target on the host's clock, the host's paste targets and
// the system's process spawner; transcribe_tail. `host` must outlive the parts.
DictationParts program_dictation_parts(RuntimeHost& host);

}  // namespace talvero::engine
