/*
 * Brings the dictation engine up: it checks the active package, builds recorder and sidecar,
 * starts the threads and hands back the context they share. The package and script checks come
 * before the first thread; from then on a rollback guard takes back a start that returns an error.
 * Key events go from the hotkey callbacks through one channel to the runtime loop, and
 * transcription jobs through a second one to the worker. The guard has to exist before the first
 * thread, and its success is declared last.
 */
#include "talvero/engine/runtime/runtime_start.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "stderr_log.h"
#include "talvero/engine/hotkey/hotkey_capture_flags.h"
#include "talvero/engine/hotkey/hotkey_names.h"
#include "talvero/engine/runtime/model_ready.h"
#include "talvero/engine/runtime/runtime_loop.h"
#include "talvero/engine/runtime/transcription_job.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"
#include "talvero/store/settings.h"

namespace talvero::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelIncomplete = "Aktives Modell ist nicht vollständig installiert.";

// Calling detach on a thread that is not joinable throws, hence the test. Nobody joins these
// threads here, so each has to keep alive what it uses through its own captures.
void detach(std::thread& thread) {
  if (thread.joinable()) thread.detach();
}

// The error code overload keeps a missing or unreadable path from throwing; its status is then no
// regular file and the answer is false. Links are followed, so a link to an interpreter counts.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// What a start that fails after the model-ready thread began has to take back: the watch is
// let go and the threads started since are stopped, so nothing keeps the sidecar alive.
class StartRollback {
 public:
  explicit StartRollback(std::shared_ptr<ModelReadyWatch> watch) : watch_(std::move(watch)) {}
  // A copy would carry its own success flag and could abort the watch of a start that went
  // through.
  StartRollback(const StartRollback&) = delete;
  StartRollback& operator=(const StartRollback&) = delete;
  // Runs on each way out of the start once the guard exists. The stop is requested before the wake
  // is sent, so the loop already finds it when the event arrives. Without a runtime thread there
  // is nobody to wake.
  ~StartRollback() {
    if (succeeded_) return;
    watch_->abort();
    hotkey_poll_stop_.request_stop();
    runtime_stop_.request_stop();
    // The loop looks at its stop after each event; a release while idle changes nothing.
    if (runtime_wake_) runtime_wake_->send(HotkeyEvent::kRelease);
  }

  // A token shares its state with the source and stays usable after the guard is gone, so the
  // threads may outlive the start.
  std::stop_token hotkey_poll_stop() const { return hotkey_poll_stop_.get_token(); }
  std::stop_token runtime_stop() const { return runtime_stop_.get_token(); }
  void runtime_started(Sender<HotkeyEvent> wake) { runtime_wake_.emplace(std::move(wake)); }
  // The flag turns the destructor into a no-op; the commit lets the waiting model-ready thread go
  // on and publish its result.
  void succeed() {
    succeeded_ = true;
    watch_->commit();
  }

 private:
  std::shared_ptr<ModelReadyWatch> watch_;
  std::stop_source hotkey_poll_stop_;
  std::stop_source runtime_stop_;
  std::optional<Sender<HotkeyEvent>> runtime_wake_;
  bool succeeded_ = false;
};

// The callback, holding the host its references point into.
HotkeyCallback holding(std::shared_ptr<RuntimeHost> host, HotkeyCallback callback) {
  return [host = std::move(host), callback = std::move(callback)] { callback(); };
}

}  // namespace

std::string RuntimeStartError::text() const {
  switch (kind) {
    case Kind::kHotkey:
      return "hotkey: " + message;
    case Kind::kTranscribeInit:
      return "transcribe init: " + message;
    case Kind::kWorkerSpawn:
      return "worker spawn: " + message;
    case Kind::kPackage:
      return "package: " + message;
  }
  return message;
}

// package_python picks the candidate path without promising that it exists, so the check here
// decides between success and an error that names the path tried.
Result<std::filesystem::path, RuntimeStartError> package_interpreter(
    store::PackageProfile profile) {
  const fs::path python = package_python(store::resolve_package_runtime(profile));
  if (is_existing_file(python)) return python;
  return err(RuntimeStartError::package(
      fmt::format("Aktives Paket '{}' ist nicht vollständig installiert. Python fehlt: {}",
                  store::profile_name(profile), python.string())));
}

// Only the address of status is kept, by the model-ready thread and by the context, so the slot
// has to outlive both.
Result<std::shared_ptr<RuntimeContext>, RuntimeStartError> start_runtime(
    std::shared_ptr<RuntimeHost> host, std::shared_ptr<CorrectionState> corrections,
    DictationParts parts, RuntimeStartStatusSlot& status) {
  const store::RawSettings settings = store::load_settings_for_start();

  auto profile = store::resolve_active_package();
  if (!profile) return err(RuntimeStartError::package(profile.error().text()));
  // A resolved profile only says which package was chosen; its files can still be absent.
  if (!store::package_status(*profile).installed) {
    return err(RuntimeStartError::package(std::string(kModelIncomplete)));
  }
  const std::string profile_text(store::profile_name(*profile));
  const std::string engine(store::engine_name(*profile));

  std::shared_ptr<Recorder> recorder = host->make_recorder(uses_default_input_config(engine));
  store::log_startup_mark("audio recorder created");
  store::log_startup_mark(fmt::format("active package: {}", profile_text));

  auto python = package_interpreter(*profile);
  if (!python) return err(std::move(python).error());
  // Looked up before the sidecar is made, so a missing script ends the start without one.
  auto script = host->find_sidecar_script();
  if (!script) return err(RuntimeStartError::transcribe_init(script.error()));

  std::shared_ptr<RuntimeSidecar> sidecar =
      host->make_sidecar(SidecarConfig{*python, *script, engine, {}});
  store::log_startup_mark("transcription sidecar configured from active package");
  // A failed prewarm is logged and the start goes on; it is not a reason to refuse the engine.
  if (auto warmed = sidecar->prewarm(); warmed) {
    store::log_startup_mark("sidecar prewarm requested");
  } else {
    const std::string error = warmed.error().text();
    log_stderr(fmt::format("[runtime] sidecar prewarm failed: {}", error));
    store::log_startup_mark(fmt::format("sidecar prewarm failed: {}", error));
  }

  auto model_ready = std::make_shared<std::atomic<bool>>(false);
  const MonoTime loading_since = host->clock().mono_now();
  auto watch = std::make_shared<ModelReadyWatch>(sidecar);
  // From here on an early return destroys the guard and so stops what was started. It must stay
  // above the first spawn.
  StartRollback rollback(watch);
  if (auto thread =
          host->spawn_thread("talvero-model-ready", [host, watch, model_ready, status = &status] {
            wait_for_model_ready(*host, *watch, *model_ready, *status);
          })) {
    detach(*thread);
  }

  auto state = std::make_shared<SharedRuntimeState>();
  // Counts dictations: finish_generation compares a job's number with it to tell whether that job
  // is still the latest.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto press_target = std::make_shared<WindowSlot>();
  auto last_outside_window = std::make_shared<WindowSlot>();

  std::vector<Hwnd> own_windows;
  // A window without a native handle is left out, so the list can be shorter than the labels or
  // empty.
  for (std::string_view label : {"main", "overlay"}) {
    if (auto handle = host->native_handle(label)) own_windows.push_back(*handle);
  }
  log_stderr(fmt::format("[runtime] own hwnds = [{}]", fmt::join(own_windows, ", ")));

  recorder->set_level_callback(
      [host](float peak, float rms) { emit_runtime_peak(host->events(), peak, rms); });

  auto [hotkey_sender, hotkey_receiver] = make_channel<HotkeyEvent>();
  auto [job_sender, job_receiver] = make_channel<TranscriptionJob>();

  // Only an unset hotkey falls back to the default. An empty text is passed on and parses to an
  // empty combo, which disables the key.
  const HotkeyCombo record =
      parse_hotkey_combo(settings.hotkey.value_or(std::string(kDefaultRecordHotkey)));
  const HotkeyCombo correction =
      parse_hotkey_combo(settings.correct_hotkey.value_or(std::string(kDefaultCorrectionHotkey)));
  HotkeyCallbacks callbacks{
      holding(host, make_record_press_callback(hotkey_sender, own_windows, last_outside_window,
                                               press_target, host->windows())),
      make_record_release_callback(hotkey_sender),
      holding(host, make_correction_callback(
                        hotkey_sender,
                        [corrections] { return corrections->read_last_text().has_value(); },
                        host->windows(), host->events()))};
  auto hotkeys = std::make_shared<HotkeyState>(std::move(callbacks), record, correction,
                                               host->clock().mono_now());

  auto keys = host->keyboard();
  if (!keys) return err(RuntimeStartError::hotkey(HotkeyListenerError{keys.error()}));
  auto poll = host->spawn_thread(
      "talvero-hotkey-poll", [host, hotkeys, keys = *keys, stop = rollback.hotkey_poll_stop()] {
        hotkey_poll_loop(*hotkeys, *keys, host->clock(), hotkey_capture_flags(), stop);
      });
  if (!poll) return err(RuntimeStartError::hotkey(HotkeyListenerError{poll.error()}));
  detach(*poll);

  // The press callback got its own copy of own_windows above, so the list can be moved here. The
  // hotkey sender is copied, and host and sidecar stay shared. Streaming is on for the CPU profile
  // alone.
  auto context = std::make_shared<RuntimeContext>(RuntimeContext{
      .host = host,
      .parts = std::move(parts),
      .hotkey_events = hotkey_sender,
      .jobs = std::move(job_sender),
      .own_windows = std::move(own_windows),
      .recorder = std::move(recorder),
      .sidecar = sidecar,
      .state = std::move(state),
      .generation = std::move(generation),
      .press_target = std::move(press_target),
      .corrections = std::move(corrections),
      .model_ready = std::move(model_ready),
      .loading_since = loading_since,
      .start_status = &status,
      .hotkeys = std::move(hotkeys),
      .streaming_enabled = *profile == store::PackageProfile::kCpu,
  });

  // The lambda's captures are const; going through a shared pointer still lets its body move the
  // receiver out.
  auto events = std::make_shared<Receiver<HotkeyEvent>>(std::move(hotkey_receiver));
  auto runtime =
      host->spawn_thread("talvero-runtime", [context, events, stop = rollback.runtime_stop()] {
        runtime_event_loop(std::move(*events), context, stop);
      });
  if (!runtime) return err(RuntimeStartError::worker_spawn(runtime.error()));
  detach(*runtime);
  // Has to come before the worker is spawned: if that fails, the guard needs this sender to wake
  // the loop out of its wait.
  rollback.runtime_started(context->hotkey_events);

  auto jobs = std::make_shared<Receiver<TranscriptionJob>>(std::move(job_receiver));
  // Gets no stop token, because no error return follows once this thread has started.
  auto worker = host->spawn_thread("talvero-transcription-worker", [context, jobs] {
    transcription_worker(std::move(*jobs), context);
  });
  if (!worker) return err(RuntimeStartError::worker_spawn(worker.error()));
  detach(*worker);

  // Only a running engine takes the correction hotkey from the other programs.
  if (platform::KeyGrab* grab = host->key_grab()) context->hotkeys->keep_correction_keys(*grab);
  rollback.succeed();
  return context;
}

}  // namespace talvero::engine
