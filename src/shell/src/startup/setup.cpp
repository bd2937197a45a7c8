/*
 * Runs the start of the application as a fixed sequence on the calling thread and leaves the
 * update check, retention and the delayed showing of the main window to detached threads. The log
 * and the panic hook come first, so that later failures can be recorded. A staged update is
 * handled before the temporary folder is claimed and before the tray exists, and the engine starts
 * after the correction state it looks up. Failing steps do not stop the sequence, which returns
 * success whatever they report.
 */
#include "talvero/shell/setup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "talvero/common/thread.h"
#include "talvero/platform/process.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/shell/install_state.h"
#include "talvero/shell/main_window.h"
#include "talvero/shell/overlay_tracker.h"
#include "talvero/shell/panic_hook.h"
#include "talvero/shell/quit_signals.h"
#include "talvero/shell/tray.h"
#include "talvero/shell/window_placement.h"
#include "talvero/store/active_package.h"
#include "talvero/store/data_folders.h"
#include "talvero/store/install_check.h"
#include "talvero/store/migration.h"
#include "talvero/store/paths.h"
#include "talvero/store/retention.h"
#include "talvero/store/settings.h"

namespace talvero::shell {

namespace {

using platform::shell::WindowEvent;

// One latch for the whole process, so a second setup does not start a second tracker; SetupEnv can
// supply another latch instead.
std::atomic<bool>& program_tracker_latch() {
  static std::atomic<bool> started{false};
  return started;
}

// Threads the sequence does not wait for; a thread that cannot be made only costs its work.
void start_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_named_thread(name, std::move(body));
  if (!thread) {
    fmt::print(stderr, "[talvero] thread {} failed to start: {}\n", name, thread.error());
    return;
  }
  thread->detach();
}

bool active_package_installed() {
  auto active = store::read_active_package();
  // The first star unwraps the read, the second the package itself: a failed read, no active
  // package and an incomplete one all count as not installed.
  return active && *active && store::package_status(**active).installed;
}

void join_process_job() {
  if (auto job = platform::activate_process_job(); job) {
    fmt::print(stderr, "[job] kill-on-close job active — child processes die with the app\n");
  } else {
    fmt::print(stderr, "[job] create failed: {} — sidecars can orphan on hard app exit\n",
               job.error().text());
  }
}

void request_show_at_start(const App& app, const SetupEnv& env) {
  if (!show_main_at_start(env.args)) return;
  // The request is stored before ui_ready is read; in the opposite order a first frame arriving in
  // between could be missed by both sides.
  env.flags->show_main_requested.exchange(true);
  // The front end may have drawn its first frame before this point.
  if (env.flags->ui_ready.load()) show_main_window_once(app, "ui ready (vorab)", *env.flags);
}

// Picks the overlay's first position. The saved one is tried only when the overlay is freely
// movable and both coordinates exist. Restoring yields false when the saved place cannot be used,
// for example x 5000 on a single monitor 1920 pixels wide, and the default place follows. An error
// is returned at once, without trying the default.
Status<OverlayError> place_overlay_at_start(const Window& overlay, WindowFlags& flags) {
  store::RawSettings settings = store::load_settings();
  bool freely = settings.overlay_freely_movable.value_or(false);
  flags.overlay_freely_movable.store(freely);
  if (freely && settings.overlay_position_x && settings.overlay_position_y) {
    auto restored = restore_overlay_position(overlay, *settings.overlay_position_x,
                                             *settings.overlay_position_y);
    if (!restored) return err(std::move(restored).error());
    if (*restored) return Unit{};
  }
  return place_overlay_default(overlay);
}

void position_overlay(const App& app, WindowFlags& flags) {
  if (auto overlay = app.get_window(kOverlayWindowLabel)) {
    if (auto placed = place_overlay_at_start(*overlay, flags); !placed) {
      std::string text = placed.error().text();
      store::write_log_line("overlay", fmt::format("initial position failed: {}", text));
      fmt::print(stderr, "[talvero] overlay position failed: {}\n", text);
    }
  }
  // The mark is written whether or not an overlay exists or the placing worked.
  store::log_startup_mark("overlay positioned");
}

void start_overlay_tracker(const App& app, const SetupEnv& env) {
  std::atomic<bool>& latch = env.overlay_tracker_started != nullptr ? *env.overlay_tracker_started
                                                                    : program_tracker_latch();
  // exchange reads and sets in one step, so of two callers only one starts the tracker.
  if (!latch.exchange(true)) {
    if (env.start_overlay_tracker) {
      (void)env.start_overlay_tracker(app);
    } else {
      (void)spawn_overlay_tracker(app, *env.flags);
    }
  }
  store::log_startup_mark("overlay tracker started");
}

void handle_main_window_close(const App& app) {
  auto main = app.get_window(kMainWindowLabel);
  if (!main) return;
  // The handler keeps its own copies of the application and the window, as it outlives this
  // function.
  main->on_window_event([app, window = *main](const WindowEvent& event) {
    on_setup_window_event(app, window, event);
  });
}

void start_retention(const App& app, Clock* clock) {
  start_detached("talvero-retention", [app, clock] {
    store::run_retention(*clock, [app] { (void)emit_ui_event(app, "history:pruned"); });
  });
}

void load_learned_corrections(const App& app, SubsystemSteps& steps) {
  if (auto loaded = steps.manage_correction_state(app); !loaded) {
    store::write_log_line("correction",
                          fmt::format("learned rules could not be loaded: {}", loaded.error()));
  }
}

void start_engine(App& app, SubsystemSteps& steps) {
  store::log_startup_mark("runtime start requested");
  // Clears what an earlier start left, so that the status afterwards belongs to this attempt.
  steps.clear_runtime_start_status();
  auto started = steps.start_runtime(app);
  if (started) {
    store::write_log_line("runtime", "online");
    store::log_startup_mark("runtime online");
    fmt::print(stderr, "[talvero] runtime online\n");
    return;
  }
  // The status and the event carry a fixed sentence for the user, while the log and stderr keep
  // the original failure text.
  const std::string message = start_error_message(started.error());
  steps.set_runtime_start_error(message);
  store::write_log_line("runtime", fmt::format("failed to start: {}", started.error()));
  fmt::print(stderr, "[talvero] runtime failed to start: {}\n", started.error());
  (void)app.emit("runtime:state", Json{{"message", message}, {"state", "error"}});
}

}  // namespace

std::string start_error_message(std::string_view failure) {
  // Without a display the package may well be installed: offering the install again would
  // send the user round in circles.
  bool no_display = failure.starts_with("hotkey: ") &&
                    failure.find("cannot open X display") != std::string_view::npos;
  return std::string(no_display ? kNoDisplay : kSetupIncomplete);
}

bool show_main_at_start(const std::vector<std::string>& args) {
  bool show_main = false;
  bool background = false;
  for (const std::string& arg : args) {
    show_main = show_main || arg == "--show-main";
    background = background || arg == "--background";
  }
  // --show-main wins over --background in either order; with neither of them the window is shown.
  return show_main || !background;
}

// Blocks its thread for 3.5 seconds, so it must not run on the thread doing the setup. If the
// window has already been shown by then, the call changes nothing; it matters when the front end
// has not reported itself ready in time.
void show_main_after_timeout(const App& app, Clock& clock, WindowFlags& flags) {
  clock.sleep_for(std::chrono::milliseconds(3500));
  show_main_window_once(app, "timeout", flags);
}

platform::shell::ShellStatus setup_app(App& app, const SetupEnv& env) {
  SubsystemSteps& steps = *env.subsystems;
  store::fill_data_root_cache();
  (void)store::open_session_log(env.log);
  // The hook writes to the session log, so it follows the opening of that log.
  install_panic_hook();
  store::write_log_line("app", "setup started");
  for (const auto& failure : store::make_data_folders_private()) {
    store::write_log_line("app", fmt::format("data folder not made private: {}", failure));
  }
  for (const auto& removed : store::remove_leftover_temp_files(store::temp_file_folders())) {
    store::write_log_line("app",
                          fmt::format("removed leftover temporary file {}", removed.string()));
  }

  if (active_package_installed()) {
    steps.install_staged_update(app, env.args);  // ends the process when an installer starts
    // steps is captured by reference, so the object behind env.subsystems has to outlive this
    // thread.
    start_detached("talvero-update-check", [&steps, app] { steps.run_update_check(app); });
  }
  // After the staged update, whose installer ends the process without the ordinary quit.
  if (auto claimed = steps.claim_temp_folder(); !claimed) {
    store::write_log_line("app", fmt::format("no temporary folder: {}", claimed.error()));
  } else if (*claimed > 0) {
    store::write_log_line("app",
                          fmt::format("removed {} temporary files of ended starts", *claimed));
  }
  join_process_job();
  request_show_at_start(app, env);
  store::log_startup_mark("diagnostics ready");

  (void)store::migrate_legacy_data(*env.clock);  // logs its own outcome and mark
  position_overlay(app, *env.flags);
  start_overlay_tracker(app, env);
  handle_main_window_close(app);
  // Window icons: the shell has no icon operation on its windows (the web shell's pages bring
  // their own), so there is nothing to set here.
  setup_tray(app);
  quit_on_signals(app);
  store::log_startup_mark("tray ready");

  steps.manage_mic_monitor(app);
  store::log_startup_mark("audio monitor ready");
  app.manage<InstallState>(std::make_shared<InstallState>());
  start_retention(app, env.clock);
  // Has to come before the engine, whose start looks up the correction state managed here.
  load_learned_corrections(app, steps);
  start_engine(app, steps);

  store::write_log_line("app", "setup finished");
  store::log_startup_mark("shell setup finished");
  if (show_main_at_start(env.args)) {
    // The thread copies only the pointers to the clock and the flags, so both have to live until
    // ended has been called.
    start_detached("talvero-show-main",
                   [app, clock = env.clock, flags = env.flags, ended = env.delayed_show_ended] {
                     show_main_after_timeout(app, *clock, *flags);
                     if (ended) ended();
                   });
  }
  return Unit{};
}

}  // namespace talvero::shell
