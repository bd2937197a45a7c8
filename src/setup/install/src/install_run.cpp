/*
 * Carries one package install from the pipeline to a started engine and closes the run.
 * run_package_install gives the pipeline a progress sink and a hook that writes the install mark;
 * after success it clears the mark, writes the active package and calls start_engine_inline, each
 * step only if the one before it worked. Either end closes the InstallState first and only then
 * emits its event and finishes the report, so whoever reacts to the event reads the closed state.
 * The user sees the text from setup_error_message, while the log gets the technical one.
 */
#include "talvero/setup/install/install_run.h"

#include <fmt/format.h>

#include "talvero/bootwell/report/redact.h"
#include "talvero/common/text.h"
#include "talvero/setup/install/setup_progress.h"
#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"
#include "talvero/store/session_log.h"

namespace talvero::setup {

namespace {

constexpr char kRuntimeNotReady[] = "Talvero muss noch eingerichtet werden.";

void log(std::string_view line) { store::write_log_line("setup", line); }

// The update shown while the model loads; it is neither stored nor reported.
Json model_wait_progress() {
  Json j = Json::object();
  j["bytesDone"] = nullptr;
  j["bytesTotal"] = nullptr;
  j["message"] = "Die Erkennung wird geladen.";
  j["percent"] = 99;
  j["percentCeiling"] = 99;
  j["stage"] = "model";
  return j;
}

struct Completion {
  // False without an error means that the engine was already running, which counts as success.
  bool started_inline = false;
  std::optional<std::string> error;  // why the completion failed
};

Completion start_engine_inline(const InstallRun& run) {
  Completion c;
  EngineStarter& engine = *run.engine;
  if (engine.engine_running()) return c;
  // Tested before start_engine, so without the correction state no start is tried and no start
  // error is set on the engine.
  if (!engine.has_correction_state()) {
    log("inline runtime start skipped: correction state missing");
    c.error = "inline runtime start failed: correction state missing";
    return c;
  }
  if (auto started = engine.start_engine(); !started) {
    // The engine keeps this fixed text for the user; the technical reason goes into c.error and
    // the log.
    engine.set_start_error(kRuntimeNotReady);
    c.error = fmt::format("inline runtime start failed: {}", started.error());
    log(*c.error);
    return c;
  }
  log("runtime started inline after install");
  MonoTime since = run.clock->mono_now();
  for (;;) {
    // Read before the time limit is tested, so a model that became ready during the last sleep
    // still counts.
    EngineStarter::StartStatus status = engine.read_start_status();
    if (status.ready) {
      c.started_inline = true;
      return c;
    }
    if (status.error) {
      c.error = fmt::format("runtime start failed: {}", *status.error);
      return c;
    }
    // Tested once per poll, so the wait can overrun the limit by up to one poll interval.
    if (run.clock->mono_now() - since >= kModelWaitLimit) {
      c.error = "runtime start timed out while loading the model";
      return c;
    }
    (void)run.app.emit("setup:progress", model_wait_progress());
    run.clock->sleep_for(kModelPollInterval);
  }
}

// The caller must have closed the InstallState before this. The window gets the worded message;
// the report gets the technical text, passed through redact_text.
void fail(const InstallRun& run, const std::string& message, const std::string& technical) {
  Json payload = Json::object();
  payload["message"] = message;
  (void)run.app.emit("setup:error", payload);
  run.reporter.report_finish(bootwell::InstallStatus::kFailed, bootwell::redact_text(technical));
}

}  // namespace

std::string setup_error_message(std::string_view error) {
  std::string folded = text::ascii_lower(error);
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (folded.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // Must stay the first group: "runtime start timed out while loading the model" also holds "timed
  // out" and would otherwise be worded as a connection failure. The errors set in
  // start_engine_inline all contain these words.
  if (has_any({"runtime start"})) {
    return "Die Erkennung ist nicht gestartet. Starte Talvero neu — die geladenen Dateien bleiben "
           "erhalten.";
  }
  if (has_any({"download", "connection", "connect", "timed out", "timeout", "http", "tls", "dns",
               "network", "io error", "unerwartetes ende"})) {
    return "Die Verbindung wurde unterbrochen. Prüfe dein Internet und versuche es erneut — "
           "Talvero macht dort weiter, wo es aufgehört hat.";
  }
  if (has_any({"disk", "space", "speicher"})) {
    return "Auf deinem PC ist zu wenig Speicherplatz frei. Schaffe etwas Platz und versuche es "
           "erneut.";
  }
  return "Die Einrichtung konnte nicht abgeschlossen werden. Versuche es erneut — Talvero macht "
         "dort weiter, wo es aufgehört hat.";
}

void run_package_install(InstallRun run) {
  // The mark goes in once the pipeline is about to change the runtime: from then until it is
  // cleared, a run that dies half way or fails leaves no package that counts as installed, so
  // the install is offered again. A run that fails before leaves the package as it was.
  const store::PackageProfile profile = run.profile;
  auto mark = [profile]() -> Status<std::string> {
    if (auto marked = store::mark_install_in_progress(profile); !marked) {
      // Comes back to the pipeline through the hook; when the pipeline returns it, the run ends
      // below as a failed install.
      return err(fmt::format("install mark not written: {}", marked.error()));
    }
    return Unit{};
  };
  SetupProgressSink sink(bootwell::download_plan(store::profile_name(run.profile)), run.reporter,
                         run.state, run.app, *run.clock);
  Status<std::string> installed = run.pipeline(run.profile, sink, mark);
  if (!installed) {
    const std::string& e = installed.error();
    std::string message = setup_error_message(e);
    // Changes just these two fields, so the last progress stays readable after the failure.
    run.state->update([&](InstallState::Fields& f) {
      f.running = false;
      f.error = message;
    });
    log(fmt::format("in-app install failed: {}", e));
    fail(run, message, e);
    return;
  }

  Completion c;
  // If the mark can't be cleared, the active package is not written and the engine not started.
  if (auto cleared = store::clear_install_mark(run.profile); !cleared) {
    c.error = fmt::format("install mark not cleared: {}", cleared.error());
  } else if (auto written = store::write_active_package(run.profile); !written) {
    c.error = written.error().text();
  } else {
    c = start_engine_inline(run);
  }
  if (!c.error) {
    run.state->update([](InstallState::Fields& f) {
      f.running = false;
      f.done = true;
    });
    log("in-app install finished");
    Json payload = Json::object();
    payload["startedInline"] = c.started_inline;
    (void)run.app.emit("setup:done", payload);
    run.reporter.report_finish(bootwell::InstallStatus::kSucceeded, std::nullopt);
    return;
  }
  // Reached with the pipeline's work done. If only the engine failed, the mark is already cleared
  // and the active package written, and neither is undone.
  std::string message = setup_error_message(*c.error);
  run.state->update([&](InstallState::Fields& f) {
    f.running = false;
    f.error = message;
  });
  log(fmt::format("completion failed: {}", *c.error));
  fail(run, message, *c.error);
}

}  // namespace talvero::setup
