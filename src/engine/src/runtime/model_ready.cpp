/*
 * Waits at startup until the sidecar reports its model as ready, and passes the state on to the
 * user interface. wait_for_model_ready pings in a loop, sending loading messages meanwhile, and
 * ends in a ready status, an error status or, after an abort, without setting either.
 * ModelReadyWatch links that loop to the code that starts the runtime: the start is decided once,
 * by commit or abort, and readiness is announced only after a commit. Its mutex guards both flags
 * and the sidecar reference.
 */
#include "talvero/engine/runtime/model_ready.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "stderr_log.h"
#include "talvero/engine/sidecar/sidecar_protocol.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {

namespace {

constexpr auto kNotReadyPause = std::chrono::milliseconds(500);
constexpr auto kFailedPingPause = std::chrono::seconds(1);

// The shortest text that reads back as the same float, as a JSON number.
Json float_json(float value) {
  // JSON has no form for infinity or NaN, so these are sent as null.
  if (!std::isfinite(value)) return Json(nullptr);
  // Widening the float directly would show its rounding error: 0.1f would become
  // 0.10000000149011612. Going through the text "0.1" gives 0.1.
  return Json(std::stod(fmt::format("{}", value)));
}

}  // namespace

ModelReadyWatch::ModelReadyWatch(std::shared_ptr<SidecarRequests> sidecar)
    : sidecar_(std::move(sidecar)) {}

void ModelReadyWatch::commit() {
  std::lock_guard lock(mu_);
  // The first decision stands: a commit after an abort does nothing, and neither does an abort
  // after a commit.
  if (aborted_) return;
  committed_ = true;
  decided_.notify_all();
}

void ModelReadyWatch::abort() {
  // Takes the reference out of the locked block, so that if it is the last one the sidecar is
  // destroyed after the mutex is released.
  std::shared_ptr<SidecarRequests> dropped;
  {
    std::lock_guard lock(mu_);
    if (committed_) return;
    aborted_ = true;
    dropped = std::move(sidecar_);
    decided_.notify_all();
  }
}

bool ModelReadyWatch::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

std::shared_ptr<SidecarRequests> ModelReadyWatch::sidecar() const {
  std::lock_guard lock(mu_);
  return sidecar_;
}

bool ModelReadyWatch::wait_for_start() const {
  std::unique_lock lock(mu_);
  decided_.wait(lock, [this] { return committed_ || aborted_; });
  // False means the start was aborted while this thread was waiting.
  return committed_;
}

// The limits belong to the later text: 59 s gives an empty message, 60 and 179 s the first hint,
// 180 s the advice to restart.
std::string_view loading_message(std::uint64_t elapsed_s) {
  if (elapsed_s < 60) return "";
  if (elapsed_s < 180) return "Das dauert manchmal ein bis zwei Minuten.";
  return "Das dauert heute ungewöhnlich lange. Falls es nicht weitergeht, hilft ein Neustart von "
         "Talvero.";
}

void emit_runtime_loading(UiEvents& events, std::uint64_t elapsed_s) {
  events.emit("runtime:loading",
              Json{{"message", loading_message(elapsed_s)}, {"elapsed_s", elapsed_s}});
}

void emit_runtime_peak(UiEvents& events, float peak, float rms) {
  events.emit("runtime:peak", Json{{"peak", float_json(peak)}, {"rms", float_json(rms)}});
}

void wait_for_model_ready(RuntimeHost& host, ModelReadyWatch& watch, std::atomic<bool>& model_ready,
                          RuntimeStartStatusSlot& status) {
  Clock& clock = host.clock();
  const MonoTime started = clock.mono_now();
  auto elapsed_s = [&] {
    const auto elapsed = clock.mono_now() - started;
    // A negative span is reported as 0, since the cast to an unsigned type would turn it into a
    // huge number.
    return elapsed.count() < 0
               ? std::uint64_t{0}
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  };
  int failures = 0;
  while (!watch.aborted()) {
    emit_runtime_loading(host.events(), elapsed_s());
    std::shared_ptr<SidecarRequests> sidecar = watch.sidecar();
    // An abort between the loop's check and this line leaves no sidecar; the loop then ends
    // without touching the status.
    if (!sidecar) return;
    auto answer = sidecar->ping();
    sidecar.reset();  // an aborted start's sidecar ends with the start's last reference
    // A load failure answers every ping with ok false: it counts as a failed ping, so that it
    // reaches the user as the start error, with its text in the log.
    if (answer && !answer->ok) {
      answer = err(reported_error(*answer));
    }
    if (answer) {
      // Only failures in a row count towards the limit; an answer of "not ready yet" starts the
      // count again.
      failures = 0;
      if (!reports_ready(*answer)) {
        clock.sleep_for(kNotReadyPause);
        continue;
      }
      // The model may be ready before the start is decided, so this blocks until it is. After a
      // true result an abort has no effect any more.
      if (!watch.wait_for_start()) return;
      // Without the overlay window the start ends as an error, and neither ready flag is set.
      if (!host.windows().find_window("overlay")) {
        log_stderr("[runtime] model ready but overlay window is missing");
        store::log_startup_mark("model ready but overlay window missing");
        status.set_error(kModelNotStarting);
        return;
      }
      host.flags().model_ready = true;
      host.sync_overlay_visibility();
      store::log_startup_mark("model ready, overlay visibility synced from settings");
      // Both flags are set before the status and the event, so whoever reacts to runtime:ready
      // finds them already true.
      model_ready = true;
      status.set_ready();
      host.events().emit("runtime:ready", nullptr);
      log_stderr("[runtime] model ready — recording enabled");
      return;
    }
    ++failures;
    log_stderr(
        fmt::format("[runtime] model-ready ping error ({}): {}", failures, answer.error().text()));
    // The log tells a reported load failure from a silent sidecar, while the status is the same
    // for both.
    if (failures >= kMaxFailedPings) {
      store::write_log_line("runtime",
                            answer.error().kind == SidecarError::Kind::kReported
                                ? fmt::format("model failed to load: {}", answer.error().detail)
                                : std::string("sidecar stayed silent — stopped waiting"));
      status.set_error(kModelNotStarting);
      return;
    }
    // Sent again with a newly read time, because the failed ping may itself have taken a while.
    emit_runtime_loading(host.events(), elapsed_s());
    clock.sleep_for(kFailedPingPause);
  }
}

}  // namespace talvero::engine
