#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "stderr_log.h"
#include "streaming_samples.h"
#include "talvero/common/text.h"
#include "talvero/engine/streaming/streaming.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

constexpr std::chrono::milliseconds kTick{400};
constexpr std::uint64_t kGapAfterCut = 48'000;
constexpr std::uint64_t kEndMargin = 16'000;
constexpr std::uint64_t kSearchSpan = 144'000;
constexpr std::uint64_t kForcedCut = 96'000;

// The longest pause, the later one of equal lengths.
const Pause& longest_pause(const std::vector<Pause>& pauses) {
  const Pause* best = &pauses.front();
  for (const Pause& pause : pauses) {
    if (pause.length >= best->length) best = &pause;
  }
  return *best;
}

// Where the next window ends, or none while the recording is too short for it. A look that
// finds neither a pause nor room for a forced cut moves `scanned_to` on.
std::optional<std::uint64_t> next_cut(std::span<const float> snapshot, StreamingResult& result) {
  const std::uint64_t n = snapshot.size();
  const std::uint64_t last = result.boundaries.empty() ? 0 : result.boundaries.back();
  const std::uint64_t from = std::max(result.scanned_to, last);
  const std::uint64_t lo = std::max(last + kGapAfterCut, from);
  const std::uint64_t limit = minus_or_zero(n, kEndMargin);
  const std::uint64_t hi = std::min(from + kSearchSpan, limit);
  if (hi <= lo) return std::nullopt;

  const std::vector<Pause> pauses = find_silences(snapshot, lo, hi);
  if (!pauses.empty()) {
    const Pause& pause = longest_pause(pauses);
    return pause.start + pause.length / 2;
  }
  const std::uint64_t forced = last + kForcedCut;
  if (forced > limit || forced <= lo) {
    result.scanned_to = hi;
    return std::nullopt;
  }
  return forced;
}

void log_failed_window(const WindowError& error) {
  const std::string text = error.text();
  log_stderr(fmt::format("[runtime] Fenster fehlgeschlagen: {}", text));
  store::write_log_line("streaming", fmt::format("Fenster fehlgeschlagen: {}", text));
}

}  // namespace

StreamingResult run_streaming_watcher(Recorder& recorder, SidecarRequests& sidecar,
                                      std::string language, const std::atomic<bool>& run,
                                      Clock& clock) {
  StreamingResult result;
  // The flag is read before each pause, after it and after each look, so a release during a
  // window request is noticed as soon as the answer is in; a release during a pause ends it.
  while (run.load()) {
    clock.sleep_while(kTick, run);
    if (!run.load()) break;
    const std::vector<float> snapshot = recorder.snapshot();
    const std::optional<std::uint64_t> cut = next_cut(snapshot, result);
    if (!cut) continue;

    const std::uint64_t start = window_start_for_cut(result.boundaries, *cut);
    const std::uint64_t from = minus_or_zero(start, kWindowLeadIn);
    const auto window = std::span(snapshot).subspan(from, *cut - from);
    const float window_s = static_cast<float>(window.size()) / kSamplesPerSecond;

    auto heard = transcribe_streaming_window(sidecar, window, language);
    if (!heard.ok()) {
      log_failed_window(heard.error());
      result.failed = true;
      break;
    }
    const std::string new_text(text::trim(*heard));
    if (result.text.empty()) {
      result.text = new_text;
    } else {
      const std::uint64_t last = result.boundaries.empty() ? 0 : result.boundaries.back();
      // The overlap with what was heard before, without the lead-in.
      const float overlap_s =
          start > last ? 0.0f : static_cast<float>(last - start) / kSamplesPerSecond;
      std::optional<std::string> merged = merge_window_text(result.text, new_text, overlap_s);
      if (!merged) {
        // Dropped: the next look searches from the same place again.
        store::write_log_line("streaming",
                              fmt::format("Fenster {:.1f}s ohne Anker verworfen", window_s));
        continue;
      }
      result.text = *std::move(merged);
    }
    result.boundaries.push_back(*cut);
    result.scanned_to = *cut;
    result.tail_start = tail_window_start(snapshot, *cut);
  }
  return result;
}

}  // namespace talvero::engine
