/*
 * Sends a stretch of recorded samples to the sidecar as a temporary WAV file and, once live
 * cutting has ended, turns the rest of the recording into the final text. The watcher and the
 * final step share one request routine. The final window starts before the last cut, so its words
 * overlap the text gathered so far and can be merged with it.
 */
#include <utility>

#include "streaming_samples.h"
#include "talvero/common/text.h"
#include "talvero/engine/audio/wav_writer.h"
#include "talvero/engine/streaming/streaming.h"
#include "talvero/engine/temp_file.h"

namespace talvero::engine {
namespace {

// Where the job looks for a pause before the final window, counted back from the last cut.
constexpr std::uint64_t kTailSearchFrom = 96'000;
constexpr std::uint64_t kTailSearchTo = 32'000;

}  // namespace

Result<std::string, WindowError> transcribe_streaming_window(
    SidecarRequests& sidecar, std::span<const float> window, const std::string& language,
    std::shared_ptr<TempFile>* answered_file) {
  // The file goes with `file`, whatever the outcome.
  auto file = TempFile::create("talvero-fenster-", ".wav");
  if (!file.ok()) return err(WindowError::temp_file(std::move(file).error()));
  if (auto written = write_wav_16k_mono(file->path(), window); !written.ok()) {
    return err(WindowError::wav_write(written.error().text()));
  }
  auto answer = sidecar.transcribe_window(file->path(), language);
  if (!answer.ok()) return err(WindowError::transcribe(answer.error().text()));
  // Handed over before the answer's own `ok` is checked, so the caller gets the file even when the
  // sidecar reports an error, but not when the request itself fails.
  if (answered_file) *answered_file = std::make_shared<TempFile>(std::move(*file));
  if (!answer->ok) return err(WindowError::transcribe(reported_error(*answer).text()));
  return answer->text.value_or(std::string());
}

// Takes the middle of the last pause between 6 s and 2 s before the cut, or the 2 s point if there
// is none. With a cut at 104,159 the search covers 8,159 to 72,159; a pause at 40,288 of length
// 7,743 gives 44,159.
std::uint64_t tail_window_start(std::span<const float> samples, std::uint64_t last) {
  const std::vector<Pause> pauses = find_silences(samples, minus_or_zero(last, kTailSearchFrom),
                                                  minus_or_zero(last, kTailSearchTo));
  return pauses.empty() ? minus_or_zero(last, kTailSearchTo)
                        : pauses.back().start + pauses.back().length / 2;
}

Result<TailText, WindowError> transcribe_tail(SidecarRequests& sidecar,
                                              std::span<const float> samples,
                                              const std::string& language,
                                              const StreamingResult& result) {
  // Without a cut point (which callers never pass) the whole recording is the final window.
  const std::uint64_t last = result.boundaries.empty() ? 0 : result.boundaries.back();
  const std::uint64_t start =
      result.tail_start ? *result.tail_start : tail_window_start(samples, last);
  // Clamped because `subspan` must not start beyond the end; a start past it gives an empty
  // window.
  const std::uint64_t from =
      std::min<std::uint64_t>(minus_or_zero(start, kWindowLeadIn), samples.size());
  const std::span<const float> window = samples.subspan(from);

  std::shared_ptr<TempFile> window_file;
  auto heard = transcribe_streaming_window(sidecar, window, language, &window_file);
  if (!heard.ok()) return err(std::move(heard).error());
  const std::string new_text(text::trim(*heard));

  TailText tail{.text = {}, .window_samples = window.size(), .window_file = std::move(window_file)};
  if (result.text.empty()) {
    tail.text = new_text;
    return tail;
  }
  // Here the overlap counts the lead-in too.
  const float overlap_s = static_cast<float>(last - from) / kSamplesPerSecond;
  // Without an anchor the watcher drops a window and tries again; no later window follows here, so
  // both texts are joined to keep the words.
  std::optional<std::string> merged = merge_window_text(result.text, new_text, overlap_s);
  tail.text = merged ? *std::move(merged) : join_plainly(result.text, new_text);
  return tail;
}

}  // namespace talvero::engine
