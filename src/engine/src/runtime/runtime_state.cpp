/*
 * Holds the dictation state behind a mutex and tells the rest of the program when it changes,
 * through the busy flag, the overlay and the runtime:state event. A finished transcription returns
 * the state to idle only while its generation is still the latest; otherwise it is just logged.
 */
#include "talvero/engine/runtime/runtime_state.h"

#include <fmt/format.h>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/runtime/runtime_flags.h"

namespace talvero::engine {

DictationFlags& dictation_flags() {
  static DictationFlags flags;
  return flags;
}

std::string_view runtime_state_text(RuntimeState state) {
  switch (state) {
    case RuntimeState::kIdle:
      return "idle";
    case RuntimeState::kRecording:
      return "recording";
    case RuntimeState::kTranscribing:
      return "transcribing";
  }
  return "idle";
}

std::string_view runtime_state_name(RuntimeState state) {
  switch (state) {
    case RuntimeState::kIdle:
      return "Idle";
    case RuntimeState::kRecording:
      return "Recording";
    case RuntimeState::kTranscribing:
      return "Transcribing";
  }
  return "Idle";
}

RuntimeState SharedRuntimeState::get() {
  std::lock_guard lock(mu);
  return value;
}

void SharedRuntimeState::set(RuntimeState state) {
  std::lock_guard lock(mu);
  value = state;
}

Json runtime_state_payload(RuntimeState state, const std::optional<std::string>& message) {
  return Json{{"state", runtime_state_text(state)},
              {"message", message ? Json(*message) : Json(nullptr)}};
}

void emit_runtime_state(RuntimeHost& host, RuntimeState state,
                        const std::optional<std::string>& message) {
  // Written before the overlay and the event, so code run by either already finds the new value.
  host.flags().dictation_busy =
      state == RuntimeState::kRecording || state == RuntimeState::kTranscribing;
  host.sync_overlay_visibility();
  host.events().emit("runtime:state", runtime_state_payload(state, message));
}

void finish_generation(RuntimeHost& host, SharedRuntimeState& state,
                       const std::atomic<std::uint64_t>& generation, std::uint64_t job_generation,
                       const std::optional<std::string>& message) {
  const std::uint64_t latest = generation.load();
  std::unique_lock lock(state.mu);
  // Job 4 with latest 5 changes nothing, since a newer dictation owns the state. The same holds
  // when the state is no longer transcribing.
  if (job_generation == latest && state.value == RuntimeState::kTranscribing) {
    state.value = RuntimeState::kIdle;
    // Released first, so that overlay and event code does not run under the state's mutex.
    lock.unlock();
    emit_runtime_state(host, RuntimeState::kIdle, message);
    return;
  }
  log_stderr(fmt::format(
      "[runtime] transcription completion kept in background generation={} latest={} state={}",
      job_generation, latest, runtime_state_name(state.value)));
}

// Unset and blank both mean automatic choice: "  " gives "Auto", while " de " gives "de".
std::string dictation_language(const std::optional<std::string>& setting) {
  if (!setting) return "Auto";
  std::string_view trimmed = text::trim(*setting);
  return trimmed.empty() ? std::string("Auto") : std::string(trimmed);
}

}  // namespace talvero::engine
