/*
 * Takes each progress update of a running install through one fixed path: fill in the overall
 * bytes from the download plan, tell the reporter, store it in the shared state, then send it to
 * the app as an event. Only the event is throttled, so the status and the report stay current
 * between events.
 */
#include "talvero/setup/install/setup_progress.h"

namespace talvero::setup {

// The last event is set one interval back, so the first update is sent at once whatever its stage.
SetupProgressSink::SetupProgressSink(bootwell::DownloadPlan plan, bootwell::Reporter reporter,
                                     std::shared_ptr<InstallState> state, platform::shell::App app,
                                     Clock& clock)
    : plan_(std::move(plan)),
      total_(bootwell::plan_total(plan_)),
      reporter_(std::move(reporter)),
      state_(std::move(state)),
      app_(std::move(app)),
      clock_(clock),
      last_event_(clock.mono_now() - kProgressEventInterval) {}

void SetupProgressSink::emit(bootwell::ProgressUpdate update) {
  emit_setup_progress(*this, std::move(update));
}

void emit_setup_progress(SetupProgressSink& sink, bootwell::ProgressUpdate update) {
  bootwell::OverallBytes overall = bootwell::overall_bytes(sink.plan_, sink.total_, update.percent);
  update.percent_ceiling = overall.percent_ceiling;
  update.overall_bytes_done = overall.done;
  update.overall_bytes_total = sink.total_;

  // The Reporter sees every update, with the download's own bytes.
  sink.reporter_.report_progress(update.bytes_done, update.bytes_total, update.stage,
                                 update.message, update.percent);

  // Built once, keys sorted; the ordered copy keeps that order for the state and the event.
  Json object(bootwell::progress_update_json(update));
  // The state is optional; without one, reporting and events go on.
  if (sink.state_) {
    sink.state_->update([&](InstallState::Fields& f) { f.last_progress = object; });
  }

  MonoTime now = sink.clock_.mono_now();
  // A held-back update is dropped, not queued. Both conditions compare with the last event sent,
  // not with the last update.
  if (update.stage == sink.last_stage_ && now - sink.last_event_ < kProgressEventInterval) return;
  // Set before the send, so a failed send also starts a new interval.
  sink.last_event_ = now;
  sink.last_stage_ = update.stage;
  (void)sink.app_.emit("setup:progress", object);
}

}  // namespace talvero::setup
