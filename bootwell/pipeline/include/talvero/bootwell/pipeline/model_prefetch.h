// The model fetch: the runtime's Python runs a short script that puts the recognition model
// into the model cache with the hub libraries, and prints "TALVERO-BYTES {done} {total}" about
// once a second from the bytes arriving in the folder it fills. Every value the script needs
// (folders, repository, model) reaches it in sys.argv, never inside its source.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvero/bootwell/pipeline/install_package.h"
#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/runner/runner.h"

namespace talvero::bootwell {

// The hub repository of the ONNX conversion the "cpu" package loads.
inline constexpr std::string_view kParakeetOnnxRepo = "istupakov/parakeet-tdt-0.6b-v3-onnx";
inline constexpr std::string_view kParakeetModel = "nemo-parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kWhisperModel = "openai/whisper-large-v3-turbo";

// <model cache>/onnx/parakeet-tdt-0.6b-v3
std::filesystem::path parakeet_onnx_folder(const std::filesystem::path& model_cache);

// The script (prelude and the profile's part) and the values it reads from sys.argv[1:].
std::string prefetch_script(InstallProfile profile);
std::vector<std::string> prefetch_values(InstallProfile profile,
                                         const std::filesystem::path& model_cache);

// HF_HOME, HF_HUB_CACHE, HF_HUB_DISABLE_XET, HF_XET_DISABLE, HF_HUB_DISABLE_TELEMETRY,
// PYTHONUTF8, PYTHONIOENCODING, in this order.
std::vector<std::pair<std::string, std::string>> prefetch_environment(
    const std::filesystem::path& model_cache);

struct BytesMarker {
  uint64_t done = 0;   // at most total
  uint64_t total = 0;  // above 0
};
// A trimmed line "TALVERO-BYTES {done} {total}" (each number may have a leading "+"); none for
// any other line and for a total of 0.
std::optional<BytesMarker> parse_bytes_marker(std::string_view line);

// What the install thread receives while the script runs: a marker, or the n-th wait of 8 s
// without a line.
struct PrefetchEvent {
  std::optional<BytesMarker> bytes{};
  uint64_t tick = 0;
};
ProgressUpdate model_prefetch_progress(InstallProfile profile, uint8_t start, uint8_t end,
                                       const PrefetchEvent& event);

// The model's expected bytes (the package plan's model stretch), and the fetch's hard cap from
// them: 600 s plus those bytes at 64 KiB/s.
uint64_t prefetch_expected_bytes(InstallProfile profile);
std::chrono::nanoseconds prefetch_time_limit(InstallProfile profile);

// Runs the script ("prefetch model", line mode), bounded by the runner's `prefetch` limit (by
// default `prefetch_time_limit`) and by its inactivity limit on the bytes arriving in the folder
// it fills. The failure is the runner's text (the caller wraps
// it).
RunResult prefetch_model(ToolRunner& runner, const std::filesystem::path& python,
                         InstallProfile profile, const std::filesystem::path& model_cache,
                         uint8_t start, uint8_t end, ProgressSink& sink);

}  // namespace talvero::bootwell
