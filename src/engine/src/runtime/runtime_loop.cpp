/*
 * Turns hotkey events into the states of a dictation: a press starts the recorder, a release stops
 * it and sends the samples off as a job, and a correction throws them away. runtime_event_loop
 * takes the events from a channel and handles them one after another. The state is shared with the
 * code that ends a job, so the three handlers check and change it under its mutex and do the slow
 * work after letting go of it. With streaming on, a watcher thread runs beside the recording; a
 * flag tells it to stop and a future brings back its result.
 */
#include "talvero/engine/runtime/runtime_loop.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "stderr_log.h"
#include "talvero/engine/runtime/model_ready.h"
#include "talvero/store/settings.h"

namespace talvero::engine {

namespace {

constexpr std::string_view kMicrophoneFailed = "Mikrofon konnte nicht gestartet werden.";
constexpr std::string_view kRecordingTooShort = "Aufnahme war zu kurz.";
constexpr std::string_view kQueueUnavailable = "Spracherkennung konnte nicht gestartet werden.";
// The main window's words for a start under way, for the first minute, whose loading text is
// empty.
constexpr std::string_view kStillStarting = "Talvero macht sich bereit.";

// At 16000 samples a second, 4000 samples are exactly 0.25 s and are kept; 3999 are too short.
bool too_short(std::size_t samples) { return static_cast<float>(samples) / 16000.0f < 0.25f; }

}  // namespace

RuntimeLoop::RuntimeLoop(std::shared_ptr<RuntimeContext> context) : context_(std::move(context)) {}

RuntimeLoop::~RuntimeLoop() { let_watcher_go(); }

void RuntimeLoop::handle(HotkeyEvent event) {
  switch (event) {
    case HotkeyEvent::kPress:
      on_press();
      break;
    case HotkeyEvent::kRelease:
      on_release();
      break;
    case HotkeyEvent::kCorrection:
      on_correction();
      break;
  }
}

void RuntimeLoop::on_press() {
  RuntimeContext& ctx = *context_;
  RuntimeState previous = RuntimeState::kIdle;
  bool not_ready = false;
  {
    std::lock_guard lock(ctx.state->mu);
    if (ctx.state->value == RuntimeState::kRecording) {
      log_stderr("[runtime] press ignored — recorder already active");
      return;
    }
    if (!ctx.model_ready->load()) {
      log_stderr("[runtime] press ignored — model still loading");
      not_ready = true;
    } else {
      previous = ctx.state->value;
      // Set before the recorder starts, so that an older job ending meanwhile finds a recording
      // and leaves the state alone. If the start fails, previous is put back, which may be
      // kTranscribing.
      ctx.state->value = RuntimeState::kRecording;
    }
  }
  if (not_ready) {
    tell_not_ready();
    return;
  }
  const store::RawSettings settings = store::load_settings();
  auto started = ctx.recorder->start(settings.mic_label);
  if (!started) {
    log_stderr(fmt::format("[runtime] audio start failed: {}", started.error().text()));
    ctx.state->set(previous);
    emit_runtime_state(*ctx.host, previous, std::string(kMicrophoneFailed));
    return;
  }
  if (ctx.streaming_enabled) start_watcher(dictation_language(settings.language));
  emit_runtime_state(*ctx.host, RuntimeState::kRecording, std::nullopt);
  ctx.host->play_cue(Cue::kStart);
}

// The dictation state stays as it is (no busy flag, no overlay sync); the windows hear "loading"
// with the loading text, or "error" with the start's error once the watch gave up.
void RuntimeLoop::tell_not_ready() {
  RuntimeContext& ctx = *context_;
  if (ctx.start_status) {
    if (std::optional<std::string> error = ctx.start_status->read().error) {
      ctx.host->events().emit("runtime:state", Json{{"state", "error"}, {"message", *error}});
      return;
    }
  }
  const auto elapsed = ctx.host->clock().mono_now() - ctx.loading_since;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Whole seconds, cut off: 59.9 s still count as 59. A negative span becomes 0, since the cast to
  // unsigned would make it huge.
  std::string_view text = loading_message(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  if (text.empty()) text = kStillStarting;
  ctx.host->events().emit("runtime:state", Json{{"state", "loading"}, {"message", text}});
}

void RuntimeLoop::start_watcher(std::string language) {
  let_watcher_go();
  RuntimeContext& ctx = *context_;
  // Flag and promise are shared because the detached thread can outlive the Watcher kept here, for
  // example after a correction.
  auto run = std::make_shared<std::atomic<bool>>(true);
  auto promise = std::make_shared<std::promise<std::optional<StreamingResult>>>();
  auto result = promise->get_future();
  auto body = [watch = ctx.parts.watch_streaming, recorder = ctx.recorder, sidecar = ctx.sidecar,
               language = std::move(language), run, promise] {
    try {
      promise->set_value(watch(*recorder, *sidecar, language, *run));
    } catch (...) {
      // A panic only costs the streaming shortcut; the thread's wrapper logs it.
      promise->set_value(std::nullopt);
      throw;
    }
  };
  auto thread = ctx.host->spawn_thread("talvero-waechter", std::move(body));
  // watcher_ is already empty at this point, so the recording simply goes on and its job carries
  // no streaming result.
  if (!thread) return;
  if (thread->joinable()) thread->detach();
  watcher_ = Watcher{std::move(run), std::move(result)};
}

std::optional<StreamingResult> RuntimeLoop::finish_watcher() {
  if (!watcher_) return std::nullopt;
  Watcher watcher = std::move(*watcher_);
  watcher_.reset();
  stop_running(*watcher.run);
  // Blocks until the watcher ends, so the flag must be cleared first. It cannot hang on an
  // exception, because the thread sets an empty result in that case too.
  std::optional<StreamingResult> result = watcher.result.get();
  if (!result || result->failed || result->boundaries.empty()) return std::nullopt;
  return result;
}

void RuntimeLoop::let_watcher_go() {
  if (!watcher_) return;
  stop_running(*watcher_->run);
  // Dropping the future does not wait for the thread, since it comes from a promise and not from
  // std::async.
  watcher_.reset();
}

void RuntimeLoop::on_release() {
  RuntimeContext& ctx = *context_;
  // The timing line's total counts from here: the recorder's stop and the watcher's end too.
  const MonoTime released_at = ctx.host->clock().mono_now();
  {
    std::lock_guard lock(ctx.state->mu);
    if (ctx.state->value != RuntimeState::kRecording) return;
    ctx.state->value = RuntimeState::kTranscribing;
  }
  // fetch_add returns the old value, so the first release gets 0 + 1 = 1. A recording that turns
  // out too short uses up a number as well.
  const std::uint64_t generation = ctx.generation->fetch_add(1) + 1;
  ctx.recorder->stop();
  emit_runtime_state(*ctx.host, RuntimeState::kTranscribing, std::nullopt);
  ctx.host->play_cue(Cue::kStop);
  std::optional<StreamingResult> streaming = finish_watcher();
  // Taken after the watcher has ended, because it works on the same recorder.
  std::vector<float> samples = ctx.recorder->take_samples();
  if (too_short(samples.size())) {
    ctx.state->set(RuntimeState::kIdle);
    emit_runtime_state(*ctx.host, RuntimeState::kIdle, std::string(kRecordingTooShort));
    return;
  }
  TranscriptionJob job{ctx.press_target->get(), std::move(samples), std::move(streaming),
                       released_at, generation};
  // With the channel closed no worker will ever end this job, so the generation is finished here;
  // otherwise the state would stay at kTranscribing.
  if (!ctx.jobs.send(std::move(job))) {
    log_stderr("[runtime] transcription queue unavailable");
    finish_generation(*ctx.host, *ctx.state, *ctx.generation, generation,
                      std::string(kQueueUnavailable));
  }
}

void RuntimeLoop::on_correction() {
  RuntimeContext& ctx = *context_;
  {
    std::lock_guard lock(ctx.state->mu);
    if (ctx.state->value != RuntimeState::kRecording) return;
    ctx.state->value = RuntimeState::kIdle;
  }
  ctx.recorder->stop();
  (void)ctx.recorder->take_samples();
  let_watcher_go();
  emit_runtime_state(*ctx.host, RuntimeState::kIdle, std::nullopt);
  log_stderr("[runtime] recording cancelled (correction)");
}

void runtime_event_loop(Receiver<HotkeyEvent> events, std::shared_ptr<RuntimeContext> context,
                        std::stop_token stop) {
  RuntimeLoop loop(std::move(context));
  while (std::optional<HotkeyEvent> event = events.recv()) {
    // recv does not know the stop token, so a stop is noticed only once an event arrives, and that
    // event is dropped.
    if (stop.stop_requested()) return;
    loop.handle(*event);
  }
}

}  // namespace talvero::engine
