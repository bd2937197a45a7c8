// The transcription worker, body of "talvero-transcription-worker", and the job it runs for
// every accepted release: the text from the sidecar (the rest after the streaming watcher's
// last cut and "finish_text" when the watcher left a result, else the whole recording as a
// WAV file and "transcribe"), the learned word replacements, the last text, the history line,
// the paste, the timing line, "runtime:transcript" and `finish_generation`.
//
// Only the job's message reaches the windows through "runtime:state"; a job that is no longer
// the newest when it ends still pastes, stores and reports, and only its message is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/channel.h"
#include "talvero/common/json.h"
#include "talvero/engine/paste/paste_road.h"
#include "talvero/engine/runtime/runtime_context.h"

namespace talvero::engine {

inline constexpr std::string_view kRecognitionFailed =
    "Spracherkennung konnte die Aufnahme nicht verarbeiten.";

// What the recognition step yields when the sidecar answered.
struct RecognitionOutcome {
  std::string text;
  std::string language;  // always empty on the streamed way
  std::optional<std::string> skipped;
  double duration_s = 0;
  double model_ms = 0;
};

// The message for a job without text: the reason's ASCII-lower-cased form is tested for
// "silence", "has_speech=false", "empty transcript", then "hallucination".
std::string no_text_message(std::string_view reason);

// None when the paste succeeded; else the sentence for no candidate window or a failed paste.
std::optional<std::string> paste_message(const PasteReport& report);
// The message that ends a dictation that had a text: a failed paste's, else, when its history
// line could not be stored, "Text eingefügt, aber nicht im Verlauf gespeichert."; none when all
// went well.
std::optional<std::string> dictation_end_message(const PasteReport& report, bool history_stored);

// The duration as the history line stores it: rounded half away from zero to two decimals;
// none when that is not finite.
std::optional<double> history_duration(double duration_s);

// The history line, keys sorted: duration_s, lang, text, ts.
SortedJson transcript_history_line(const std::string& text, const std::string& language,
                                   double duration_s, const std::string& ts);

// The "runtime:transcript" payload: text, language, duration_s (unrounded), target_hwnd (null
// when the paste failed), paste_ok, paste_detail, and entry: the history line as appended
// ({ts, text, lang, duration_s}), null when it could not be, so that a page can show it
// without reading the whole history again.
Json transcript_event_payload(const std::string& text, const std::string& language,
                              double duration_s, const PasteReport& report, Json entry);

void run_transcription_job(RuntimeContext& context, TranscriptionJob job);

// Runs the jobs in the order they were sent, each to its end, until every sender is gone.
void transcription_worker(Receiver<TranscriptionJob> jobs, std::shared_ptr<RuntimeContext> context);

}  // namespace talvero::engine
