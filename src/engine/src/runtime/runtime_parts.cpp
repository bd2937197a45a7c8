/*
 * Builds the callables a dictation runs through, binding the host's clock, its paste targets and
 * the system process spawner into them, so that a caller passes only what differs per dictation.
 * The watcher and the paste keep a reference to the host, which therefore has to outlive the
 * returned parts.
 */
#include "talvero/engine/runtime/runtime_parts.h"

#include <utility>

#include "talvero/platform/process.h"

namespace talvero::engine {

DictationParts program_dictation_parts(RuntimeHost& host) {
  DictationParts parts;
  parts.watch_streaming = [&host](Recorder& recorder, SidecarRequests& sidecar,
                                  std::string language, const std::atomic<bool>& run) {
    return run_streaming_watcher(recorder, sidecar, std::move(language), run, host.clock());
  };
  parts.transcribe_tail = [](SidecarRequests& sidecar, std::span<const float> samples,
                             const std::string& language, const StreamingResult& result) {
    return transcribe_tail(sidecar, samples, language, result);
  };
  parts.paste = [&host](std::string_view text, std::optional<Hwnd> target,
                        std::span<const Hwnd> own_windows, std::function<void()> before_attempts) {
    PasteRoadEnv env{host.paste_targets(), platform::system_process_spawner(), host.clock()};
    // The hook travels inside the environment, so it has to be in place before the paste call.
    env.before_attempts = std::move(before_attempts);
    return paste_into_target(text, target, own_windows, env);
  };
  return parts;
}

}  // namespace talvero::engine
