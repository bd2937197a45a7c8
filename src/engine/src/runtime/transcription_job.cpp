/*
 * Turns a finished recording into pasted text. The sidecar recognizes the recording, either whole
 * or as the rest of a streamed one, and both ways fill the same outcome, so all later steps are
 * shared. Learned replacements come next, then the history line and the paste, and last the
 * transcript event and the end of the job's generation. Jobs run one after another on the worker's
 * calling thread. The history write alone runs beside a job, on a thread whose results are shared
 * under a mutex and which is joined before the event is built.
 */
#include "talvero/engine/runtime/transcription_job.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"
#include "talvero/engine/audio/wav_writer.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/engine/learning/profile.h"
#include "talvero/engine/sidecar/sidecar_protocol.h"
#include "talvero/engine/temp_file.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"
#include "talvero/store/settings.h"

namespace talvero::engine {

namespace {

constexpr std::string_view kNoSpeech = "Keine Sprache erkannt.";
constexpr std::string_view kDiscarded =
    "Aufnahme wurde verworfen, weil kein verlässlicher Text erkannt wurde.";
constexpr std::string_view kNoUsableSpeech = "Keine verwertbare Sprache erkannt.";
constexpr std::string_view kNoTargetWindow =
    "Text erkannt, aber kein Zielfenster zum Einfügen gefunden.";
constexpr std::string_view kPasteFailed = "Text erkannt, aber Einfügen ist fehlgeschlagen.";
constexpr std::string_view kNotInHistory = "Text eingefügt, aber nicht im Verlauf gespeichert.";
// Compared for equality in paste_message, so a report must carry exactly this text for the user to
// hear that no window was found.
constexpr std::string_view kNoCandidateDetail = "no candidate target window";

using Recognition = Result<RecognitionOutcome, WindowError>;

double ms_since(Clock& clock, MonoTime start) {
  return std::chrono::duration<double, std::milli>(clock.mono_now() - start).count();
}

// Cuts the fraction off instead of rounding: 1999 microseconds counted in milliseconds give 1.
template <typename Unit>
long long whole_since(Clock& clock, MonoTime start) {
  return std::chrono::duration_cast<Unit>(clock.mono_now() - start).count();
}

// Maximal runs of characters that are not white space.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : text::to_scalars(text)) {
    const bool space = text::is_whitespace(c);
    // A word counts at its first character: " ab  c" counts at a and at c, giving 2, and blank
    // text gives 0.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The answer, or the job's error for a failed exchange and for "ok" false.
Result<Response, WindowError> checked_answer(Result<Response, SidecarError> answer) {
  // The failed exchange goes first, since `ok` can be read only from an answer that exists.
  if (!answer) return err(WindowError::transcribe(answer.error().text()));
  if (!answer->ok) return err(WindowError::transcribe(reported_error(*answer).text()));
  return std::move(answer).value();
}

// Read again for each job, so a changed profile counts from the next dictation. A profile that
// fails to load, is absent or has no vocabulary gives an empty vocabulary, and the recognition
// goes on.
SidecarProfile request_profile() {
  auto loaded = load_profile(store::profile_path());
  SidecarProfile profile;
  if (loaded && loaded->has_value() && (*loaded)->vocabulary) {
    profile.vocabulary = *(*loaded)->vocabulary;
  }
  return profile;
}

// `recording` keeps the WAV file of an answered request (see run_transcription_job).
Recognition recognize_whole(SidecarRequests& sidecar, std::span<const float> samples,
                            const std::string& language, const SidecarProfile& profile,
                            std::shared_ptr<TempFile>& recording) {
  // The file belongs to this function until the sidecar has answered, so each error return below
  // removes it on the way out.
  auto file = TempFile::create("talvero-rec-", ".wav");
  if (!file) return err(WindowError::temp_file(file.error()));
  if (auto written = write_wav_16k_mono(file->path(), samples); !written) {
    return err(WindowError::wav_write(written.error().text()));
  }
  auto answer = checked_answer(sidecar.transcribe(file->path(), language, profile));
  if (!answer) return err(std::move(answer).error());
  recording = std::make_shared<TempFile>(std::move(*file));
  RecognitionOutcome outcome;
  // Fields the answer leaves out become empty or zero; an empty text is what later ends the job
  // without a paste.
  outcome.text = answer->text.value_or("");
  outcome.language = answer->language.value_or("");
  outcome.skipped = answer->skipped;
  outcome.duration_s = answer->duration_s.value_or(0.0);
  outcome.model_ms = answer->latency_ms.value_or(0.0);
  return outcome;
}

// `recording` keeps the final window's WAV file, as `recognize_whole` does the recording's.
Recognition recognize_streamed(RuntimeContext& context, std::span<const float> samples,
                               const std::string& language, const StreamingResult& streaming,
                               const SidecarProfile& profile,
                               std::shared_ptr<TempFile>& recording) {
  Clock& clock = context.host->clock();
  // Taken before the tail, so model_ms covers both the last window and the finish_text request.
  const MonoTime started = clock.mono_now();
  auto tail = context.parts.transcribe_tail(*context.sidecar, samples, language, streaming);
  if (!tail) return err(std::move(tail).error());
  // Handed to the caller before finish_text can fail; the caller drops it on that path too.
  recording = std::move(tail->window_file);
  // The length of the whole recording at 16000 samples a second, not of the last window: 40000
  // samples give 2.5 s.
  const double duration_s = static_cast<double>(samples.size()) / 16000.0;
  auto answer = checked_answer(context.sidecar->finish_text(tail->text, duration_s, profile));
  if (!answer) return err(std::move(answer).error());
  // The language stays unset on this way, so the history and the event carry an empty one.
  RecognitionOutcome outcome;
  outcome.text = answer->text.value_or("");
  outcome.skipped = answer->skipped;
  outcome.duration_s = duration_s;
  outcome.model_ms = ms_since(clock, started);
  log_stderr(fmt::format(
      "[runtime] streaming fenster={} schluss={:.1f}s audio={:.1f}s wartezeit={:.0f}ms "
      "worte_vorher={} worte_gesamt={}",
      streaming.boundaries.size(), static_cast<float>(tail->window_samples) / 16000.0f,
      outcome.duration_s, outcome.model_ms, word_count(tail->text), word_count(outcome.text)));
  return outcome;
}

// The history line, written on a thread of its own so that the write overlaps the paste road's
// search for its target. The road waits for the line to be in the file before it starts
// fernhand, so the history holds every dictation whatever the paste does; the flush to the disk
// comes only then, so the paste never waits for a busy disk.
class HistoryAppend {
 public:
  // The thread starts in the body, when all members it uses are already constructed. If it can't
  // be started, thread_ stays empty and wait_written and finish do the work on the caller's
  // thread.
  explicit HistoryAppend(SortedJson line) : line_(std::move(line)) {
    auto thread = spawn_named_thread("talvero-history", [this] { append_then_flush(); });
    if (thread) thread_ = std::move(*thread);
  }
  // The thread holds `this`, so the object must stay where it is.
  HistoryAppend(const HistoryAppend&) = delete;
  HistoryAppend& operator=(const HistoryAppend&) = delete;
  // Also covers a scope left before finish was called. After a completed finish it adds no second
  // line, since written_ and flushed_ are set.
  ~HistoryAppend() { finish(); }

  // Waits until the line is in the file (or has failed), then lets its flush begin.
  // A line that could not be written is logged at once.
  void wait_written() {
    bool failed = false;
    if (!thread_.joinable()) {
      if (!written_) written_ = append();
      failed = !*written_;
    } else {
      std::unique_lock lock(mu_);
      // `ended_` is part of the condition because a thread that dies before it has a result would
      // otherwise keep this wait forever.
      changed_.wait(lock, [this] { return written_.has_value() || ended_; });
      failed = written_ && !*written_;
      // Set after a failed write too, because the thread waits for it before it looks at the
      // result.
      flush_allowed_ = true;
      changed_.notify_all();
    }
    // After a failed write the thread changes neither result any more, so report reads them
    // without the lock.
    if (failed) report();
  }

  // Waits for the flush; logs the failure when the line was not stored.
  void finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        // Needed when the paste returned without calling wait_written: the thread would still wait
        // for the permission and the join would not end.
        flush_allowed_ = true;
      }
      changed_.notify_all();
      thread_.join();
    } else {
      // Without a thread this appends the line unless wait_written already did; the flush follows
      // only a successful append.
      wait_written();
      if (written_ && *written_ && !flushed_) flushed_ = flush();
    }
    report();
  }

  // After `finish`: whether the line is in the history and on the disk.
  bool stored() const { return !failure(); }

  // After `finish`: the line as the history now holds it, or null when it was not appended.
  Json stored_entry() const {
    // Depends on the append alone: after a failed flush the entry is still returned, although
    // stored() is false.
    if (!written_ || !*written_) return Json(nullptr);
    return Json{
        {"ts", line_["ts"].get<std::string>()},
        {"text", line_["text"].get<std::string>()},
        {"lang", line_["lang"].get<std::string>()},
        {"duration_s",
         line_["duration_s"].is_null() ? Json(nullptr) : Json(line_["duration_s"].get<double>())}};
  }

 private:
  using Written = Result<store::UnflushedLine, store::DataFileError>;

  Written append() { return store::append_json_line_unflushed(store::transcripts_path(), line_); }

  // Needs a written_ that holds a line, not an error.
  Status<store::DataFileError> flush() { return (*written_)->flush(); }

  void append_then_flush() {
    // However the thread ends (a panic too), nobody waits for it any longer.
    struct Ended {
      HistoryAppend& self;
      ~Ended() {
        std::lock_guard lock(self.mu_);
        self.ended_ = true;
        self.changed_.notify_all();
      }
    } ended{*this};
    // Runs without the mutex, as it reads only line_, which nobody changes after construction.
    Written written = append();
    // Declared after `ended`, so it releases mu_ before ~Ended locks it again; the other order
    // would block the thread on itself.
    std::unique_lock lock(mu_);
    written_.emplace(std::move(written));
    changed_.notify_all();
    changed_.wait(lock, [this] { return flush_allowed_; });
    if (!*written_) return;
    // A flush may take long, and finish needs mu_ before it can join.
    lock.unlock();
    Status<store::DataFileError> flushed = flush();
    lock.lock();
    flushed_.emplace(std::move(flushed));
  }

  void report() {
    // The first call settles it, failure or not. That is why wait_written calls only on failure
    // and leaves a later flush error to finish.
    if (reported_) return;
    reported_ = true;
    if (auto error = failure())
      log_stderr(fmt::format("[runtime] history append failed: {}", *error));
  }

  // The text of what kept the line from the disk; none when it is stored.
  std::optional<std::string> failure() const {
    if (!written_) return std::string("the history thread ended before the line was written");
    if (!*written_) return written_->error().text();
    if (flushed_ && !*flushed_) return flushed_->error().text();
    return std::nullopt;
  }

  // Joined before any of these go, so the thread may use them.
  SortedJson line_;
  // Guards the four members below it that both threads use, for as long as the thread runs.
  std::mutex mu_;
  std::condition_variable changed_;
  // Empty until the append has returned, then the line to flush or the error.
  std::optional<Written> written_;
  std::optional<Status<store::DataFileError>> flushed_;
  bool flush_allowed_ = false;
  bool ended_ = false;
  std::thread thread_;
  bool reported_ = false;
};

// The generation lets a job that is no longer the newest end without touching the state or the
// message of a later one.
void finish(RuntimeContext& context, std::uint64_t job_generation,
            const std::optional<std::string>& message) {
  finish_generation(*context.host, *context.state, *context.generation, job_generation, message);
}

}  // namespace

std::string no_text_message(std::string_view reason) {
  const std::string lower = text::ascii_lower(reason);
  // Tested before "hallucination", so "hallucination after silence" reports that no speech was
  // found.
  for (std::string_view needle : {"silence", "has_speech=false", "empty transcript"}) {
    if (lower.find(needle) != std::string::npos) return std::string(kNoSpeech);
  }
  if (lower.find("hallucination") != std::string::npos) return std::string(kDiscarded);
  return std::string(kNoUsableSpeech);
}

std::optional<std::string> paste_message(const PasteReport& report) {
  if (report.ok) return std::nullopt;
  if (report.detail == kNoCandidateDetail) return std::string(kNoTargetWindow);
  return std::string(kPasteFailed);
}

std::optional<std::string> dictation_end_message(const PasteReport& report, bool history_stored) {
  // A failed paste wins over a missing history line, so the user gets one message.
  if (auto failed = paste_message(report)) return failed;
  if (!history_stored) return std::string(kNotInHistory);
  return std::nullopt;
}

std::optional<double> history_duration(double duration_s) {
  // Halves go away from zero: 1.236 becomes 123.6, then 124, then 1.24.
  const double rounded = std::round(duration_s * 100.0) / 100.0;
  // Checked after the multiplication, which can overflow by itself: 1e307 is finite, but a hundred
  // times that is not.
  if (!std::isfinite(rounded)) return std::nullopt;
  return rounded;
}

SortedJson transcript_history_line(const std::string& text, const std::string& language,
                                   double duration_s, const std::string& ts) {
  const std::optional<double> duration = history_duration(duration_s);
  SortedJson line = SortedJson::object();
  // JSON has no number for infinity or NaN, so such a duration is stored as null.
  line["duration_s"] = duration ? SortedJson(*duration) : SortedJson(nullptr);
  line["lang"] = language;
  line["text"] = text;
  line["ts"] = ts;
  return line;
}

Json transcript_event_payload(const std::string& text, const std::string& language,
                              double duration_s, const PasteReport& report, Json entry) {
  // The outer duration is unrounded while the entry has the stored one, such as 1.236 beside 1.24.
  // A window is named only when the paste succeeded.
  return Json{{"text", text},
              {"language", language},
              {"duration_s", duration_s},
              {"target_hwnd", report.ok && report.window ? Json(*report.window) : Json(nullptr)},
              {"paste_ok", report.ok},
              {"paste_detail", report.detail},
              {"entry", std::move(entry)}};
}

void run_transcription_job(RuntimeContext& context, TranscriptionJob job) {
  RuntimeHost& host = *context.host;
  Clock& clock = host.clock();
  const std::string language = dictation_language(store::load_settings().language);
  const SidecarProfile profile = request_profile();

  // The WAV file the sidecar answered for: its removal waits for the disk, so it goes once the
  // text is pasted and reported.
  std::shared_ptr<TempFile> recording;
  Recognition recognized =
      job.streaming
          ? recognize_streamed(context, job.samples, language, *job.streaming, profile, recording)
          : recognize_whole(*context.sidecar, job.samples, language, profile, recording);
  if (!recognized) {
    recording.reset();
    const std::string error = recognized.error().text();
    log_stderr(fmt::format("[runtime] transcribe failed: {}", error));
    store::write_log_line("transcribe", fmt::format("failed: {}", error));
    finish(context, job.generation, std::string(kRecognitionFailed));
    return;
  }
  const RecognitionOutcome& outcome = *recognized;
  // Only a text of no characters ends here; a single blank is pasted and stored like other text.
  if (outcome.text.empty()) {
    recording.reset();
    // Only a missing reason is replaced; an empty one stays empty and leads to the general
    // message.
    const std::string reason = outcome.skipped.value_or("empty transcript");
    store::write_log_line("transcribe",
                          fmt::format("no text produced — reason: {} (recording {:.1f}s)", reason,
                                      outcome.duration_s));
    finish(context, job.generation, no_text_message(reason));
    return;
  }

  const MonoTime replacing = clock.mono_now();
  const AppliedRules applied = apply_learned_rules(*context.corrections, outcome.text);
  if (!applied.replacements.empty()) {
    log_stderr(fmt::format("[runtime] nachbearbeitung ersetzt={} elapsed_us={}",
                           fmt::join(applied.replacements, ", "),
                           whole_since<std::chrono::microseconds>(clock, replacing)));
  }
  const std::string& text = applied.text;
  // Kept before the paste, so the text is still there when the paste fails.
  context.corrections->store_last_text(text);

  // Started before the paste so that the write runs while the road looks for its window.
  HistoryAppend history(transcript_history_line(text, outcome.language, outcome.duration_s,
                                                store::utc_timestamp(clock)));

  const PasteReport report = context.parts.paste(text, job.target, context.own_windows,
                                                 [&history] { history.wait_written(); });
  log_stderr(fmt::format(
      "[runtime] timing audio={:.2f}s model={:.0f}ms paste_ms={} total={}ms chars={} paste={}",
      outcome.duration_s, outcome.model_ms, report.paste_ms,
      whole_since<std::chrono::milliseconds>(clock, job.released_at), text::scalar_count(text),
      report.ok ? "ok" : "fail"));
  // Must come before stored() and stored_entry(), which read the results without a lock.
  history.finish();

  const std::optional<std::string> message = dictation_end_message(report, history.stored());
  host.events().emit("runtime:transcript",
                     transcript_event_payload(text, outcome.language, outcome.duration_s, report,
                                              history.stored_entry()));
  // Goes before the generation ends, so the file is removed by the time the idle state is
  // reported.
  recording.reset();
  finish(context, job.generation, message);
}

void transcription_worker(Receiver<TranscriptionJob> jobs,
                          std::shared_ptr<RuntimeContext> context) {
  // Jobs already queued are still handed out after the senders are gone; the loop ends when none
  // is left.
  while (std::optional<TranscriptionJob> job = jobs.recv()) {
    run_transcription_job(*context, std::move(*job));
  }
}

}  // namespace talvero::engine
