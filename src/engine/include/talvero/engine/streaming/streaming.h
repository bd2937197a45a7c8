// Streaming transcription on the CPU profile: while a recording runs, the watcher looks at it
// every 400 ms, cuts it in a pause (or, without one, 6 s after the last cut), has the sidecar
// transcribe the stretch up to the cut and joins the new words to the text so far where the
// overlapping stretches agree. At the release the job transcribes only the rest after the
// last cut (`transcribe_tail`).
//
// Positions and lengths are sample counts of the 16 kHz mono recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "talvero/engine/temp_file.h"

namespace talvero::engine {

// The watcher's state while it runs and its result when it ends.
struct StreamingResult {
  std::string text;                       // joined from every accepted window
  std::vector<std::uint64_t> boundaries;  // cut points of the accepted windows, increasing
  std::uint64_t scanned_to = 0;           // the next cut is searched no earlier than here
  bool failed = false;                    // a window request failed and the watcher stopped
  // `tail_window_start` after the last cut, found when the cut was made (its search reads only
  // audio before the cut), so the job does not search at the release; none: found then.
  std::optional<std::uint64_t> tail_start = std::nullopt;
};

// One window request failed (also the job's recognition error).
struct WindowError {
  enum class Kind { kTempFile, kWavWrite, kTranscribe };
  Kind kind = Kind::kTranscribe;
  std::string message;

  static WindowError temp_file(std::string message);
  static WindowError wav_write(std::string message);
  static WindowError transcribe(std::string message);
  // "tempfile: {}", "wav write: {}", "transcribe: {}".
  std::string text() const;
};

struct Pause {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Pause&, const Pause&) = default;
};

// The quiet stretches of at least 0.35 s between `start` and `end` (the envelope's 90th
// percentile over [0, end) sets the threshold), in increasing order; none when the range is
// shorter than that, reaches past the samples or the threshold is 0.
std::vector<Pause> find_silences(std::span<const float> samples, std::uint64_t start,
                                 std::uint64_t end);

// Where the window that ends at `cut` starts (before the lead-in): 0 for cuts within the first
// 18 s, else the earliest cut point between 18 s before `cut` and 2 s before the last cut
// point, or 18 s before `cut` when there is none.
std::uint64_t window_start_for_cut(std::span<const std::uint64_t> boundaries, std::uint64_t cut);

// The part of the word from its first to its last alphanumeric character; empty without one.
std::string trim_non_alphanumeric(std::string_view word);

// Joins the two texts in the middle of their longest common run of words (at least 3, compared
// trimmed and lower-cased) within the seam's word window; none when there is no such run.
std::optional<std::string> merge_window_text(std::string_view old_text, std::string_view new_text,
                                             float overlap_s);

// The job's join when the merge finds no anchor: `left` trimmed and stripped of trailing ".",
// "…" and blanks, a "." unless it ends in one of .!?:,; and, after .!?, a lower-case first
// letter of `right` upper-cased; then one blank and `right`. Either side alone when the other
// is empty.
std::string join_plainly(std::string_view left, std::string_view right);

// Writes the window to "talvero-fenster-XXXXXX.wav" in the temporary folder, sends
// "transcribe_window" and returns the answer's text (empty when it has none). The file is
// removed whatever the outcome: at once, or, given `answered_file`, by whoever holds it once the
// sidecar has answered (a removal waits for the disk).
Result<std::string, WindowError> transcribe_streaming_window(
    SidecarRequests& sidecar, std::span<const float> window, const std::string& language,
    std::shared_ptr<TempFile>* answered_file = nullptr);

struct TailText {
  std::string text;                  // the joined text of the whole recording
  std::uint64_t window_samples = 0;  // the final window's length
  // The final window's WAV file, removed when the last holder lets it go.
  std::shared_ptr<TempFile> window_file = nullptr;
};

// Where the final window starts (before its lead-in) when the last cut is `last`: the middle of
// the latest pause from 6 s to 2 s before it, else 2 s before it. Reads no sample past `last`.
std::uint64_t tail_window_start(std::span<const float> samples, std::uint64_t last);

// The job's end of a streamed recording: transcribes from the last pause before the last cut
// (or 2 s before it) to the end and joins that to `result.text`, by the merge or, failing it,
// plainly with a sentence end between. Callers pass a result with at least one cut point;
// without one the whole recording is the final window.
Result<TailText, WindowError> transcribe_tail(SidecarRequests& sidecar,
                                              std::span<const float> samples,
                                              const std::string& language,
                                              const StreamingResult& result);

// The body of "talvero-waechter": looks every 400 ms (on `clock`) until `run` is cleared or a
// window fails, and returns the result. Clearing `run` with `stop_running` ends a pause between
// looks at once. Log lines go to standard error and under the tag
// "streaming".
StreamingResult run_streaming_watcher(Recorder& recorder, SidecarRequests& sidecar,
                                      std::string language, const std::atomic<bool>& run,
                                      Clock& clock);

}  // namespace talvero::engine
