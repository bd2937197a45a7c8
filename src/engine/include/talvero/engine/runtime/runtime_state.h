// The dictation state (idle, recording, transcribing) and the two ways it is told and ended:
// `emit_runtime_state`, which every change sent to the windows goes through, and
// `finish_generation`, with which a finished job returns the state to idle only when it is
// still the newest dictation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/json.h"
#include "talvero/engine/runtime/runtime_host.h"

namespace talvero::engine {

enum class RuntimeState : std::uint8_t { kIdle = 0, kRecording = 1, kTranscribing = 2 };

// "idle", "recording", "transcribing": the form sent to the windows.
std::string_view runtime_state_text(RuntimeState state);
// "Idle", "Recording", "Transcribing": the form log lines show.
std::string_view runtime_state_name(RuntimeState state);

// The state behind its mutex, held only to read or change it.
struct SharedRuntimeState {
  std::mutex mu;
  RuntimeState value = RuntimeState::kIdle;

  RuntimeState get();
  void set(RuntimeState state);
};

// {"state", "message"}; the message is null when absent.
Json runtime_state_payload(RuntimeState state, const std::optional<std::string>& message);

// Sets DICTATION_BUSY (recording or transcribing), syncs the overlay's visibility, then emits
// "runtime:state".
void emit_runtime_state(RuntimeHost& host, RuntimeState state,
                        const std::optional<std::string>& message);

// Ends the dictation of `job_generation`: when it is still the newest and the state is
// transcribing, the state becomes idle and is emitted with the message; otherwise the state
// stays, the message is dropped and "[runtime] transcription completion kept in background
// generation={} latest={} state={}" is written.
void finish_generation(RuntimeHost& host, SharedRuntimeState& state,
                       const std::atomic<std::uint64_t>& generation, std::uint64_t job_generation,
                       const std::optional<std::string>& message);

// The setting `language` without leading and trailing white space; "Auto" when unset or blank.
std::string dictation_language(const std::optional<std::string>& setting);

}  // namespace talvero::engine
