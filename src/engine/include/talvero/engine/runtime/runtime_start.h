// The engine start: turns the active package, the settings and the shared correction state into
// a running engine. It resolves the package, finds its Python and the sidecar script, builds
// the recorder and the sidecar (whose process it starts ahead of the first request), and starts
// the threads "talvero-model-ready", "talvero-hotkey-poll", "talvero-runtime" and
// "talvero-transcription-worker", in this order. It returns once they run; it does not wait
// for the model, touches no start status and registers nothing with the shell: the caller
// clears the status before, registers the context on success and records its own error text
// on failure.
//
// A start that fails after the model-ready thread began (the hotkey, runtime or worker thread
// cannot be started) stops the threads it started and lets go of the sidecar, whose process
// then ends: a later start loads no second model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "talvero/common/result.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/engine/runtime/runtime_parts.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/engine/sidecar/sidecar_error.h"
#include "talvero/store/package_profile.h"

namespace talvero::engine {

struct RuntimeStartError {
  enum class Kind { kHotkey, kTranscribeInit, kWorkerSpawn, kPackage };
  Kind kind = Kind::kPackage;
  std::string message;  // the carried error's text

  static RuntimeStartError hotkey(const HotkeyListenerError& e) {
    return {Kind::kHotkey, e.text()};
  }
  static RuntimeStartError transcribe_init(const SidecarError& e) {
    return {Kind::kTranscribeInit, e.text()};
  }
  static RuntimeStartError worker_spawn(std::string os_text) {
    return {Kind::kWorkerSpawn, std::move(os_text)};
  }
  static RuntimeStartError package(std::string text) { return {Kind::kPackage, std::move(text)}; }

  // "hotkey: {}", "transcribe init: {}", "worker spawn: {}", "package: {}".
  std::string text() const;
  friend bool operator==(const RuntimeStartError&, const RuntimeStartError&) = default;
};

// The interpreter of the profile's runtime folder (`package_python`); the Package error naming
// it and the profile when it is no existing file.
Result<std::filesystem::path, RuntimeStartError> package_interpreter(store::PackageProfile profile);

// `status` is the one the model-ready watch marks ready or failed.
Result<std::shared_ptr<RuntimeContext>, RuntimeStartError> start_runtime(
    std::shared_ptr<RuntimeHost> host, std::shared_ptr<CorrectionState> corrections,
    DictationParts parts, RuntimeStartStatusSlot& status = runtime_start_status());

}  // namespace talvero::engine
