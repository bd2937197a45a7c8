// The engine's commands in the dispatcher's table, with the state and devices they run on.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "command_table.h"
#include "talvero/engine/audio/audio_devices.h"
#include "talvero/engine/audio/mic_monitor.h"
#include "talvero/engine/hotkey/hotkey_capture.h"
#include "talvero/engine/hotkey/hotkey_capture_flags.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/engine/learning/correction_commands.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/learning/corrections.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/engine/learning/profile.h"
#include "talvero/engine/learning/profile_commands.h"
#include "talvero/engine/paste/clipboard_handoff.h"
#include "talvero/platform/process.h"
#include "talvero/shell/desktop_clipboard_writer.h"
#include "talvero/shell/engine_services.h"
#include "talvero/shell/shell_desktop.h"
#include "talvero/store/history.h"

namespace talvero::shell {

namespace {

using engine::CorrectionState;
using engine::MicMonitor;
using platform::shell::ShellError;

// A handler holds managed state through a shared pointer, so the object stays alive at least until
// the handler returns.
template <typename T>
using Shared = std::shared_ptr<T>;

void profile_save(Invocation& c) {
  Shared<CorrectionState> state;
  Json value;
  // `take` answers the call itself when a state or an argument cannot be had, so the handler only
  // has to return. The `||` chain stops at the first failure, which keeps one call from being
  // answered twice.
  if (!take(c, c.state<CorrectionState>("state"), state) ||
      !take(c, c.json_arg("profile"), value)) {
    return;
  }
  // `json_arg` hands over plain JSON; whether it has the shape of a profile is decided here,
  // before the engine gets it.
  auto profile = engine::profile_from_json(value);
  if (!profile) {
    // Worded like the shell's own argument errors, so a bad profile reads "invalid args `profile`
    // for command `profile_save`: " followed by the parser's reason.
    c.reject_with(ShellError{
        fmt::format("invalid args `profile` for command `{}`: {}", c.command(), profile.error())});
    return;
  }
  answer(c, engine::profile_save(*state, *profile));
}

void history_correct(Invocation& c) {
  Shared<CorrectionState> state;
  std::string ts, original, corrected;
  if (!take(c, c.state<CorrectionState>("state"), state) || !take(c, c.text_arg("ts"), ts) ||
      !take(c, c.text_arg("original"), original) || !take(c, c.text_arg("corrected"), corrected)) {
    return;
  }
  // The feed is built on the correction state and lives for this one call; `state` outlives it
  // because it is declared first.
  engine::HistoryCorrectionFeed feed(*state);
  answer(c, store::history_correct(feed, ts, original, corrected));
}

void correction_get_last(Invocation& c) {
  Shared<CorrectionState> state;
  if (!take(c, c.state<CorrectionState>("state"), state)) return;
  answer(c, engine::correction_get_last(*state));
}

// Blocks the calling thread while fernhand runs (at most about 3 s).
void correction_apply(Invocation& c) {
  Shared<CorrectionState> state;
  std::string original, corrected;
  if (!take(c, c.state<CorrectionState>("state"), state) ||
      !take(c, c.text_arg("original"), original) || !take(c, c.text_arg("corrected"), corrected)) {
    return;
  }
  // Handoff and clipboard are declared before `services`, so they are destroyed after it and stay
  // valid throughout the engine's call.
  engine::FernhandClipboardHandoff handoff(platform::system_process_spawner(), system_clock());
  DesktopClipboardWriter clipboard;
  // The desktop and the UI events must already be set up for this app: both results are
  // dereferenced without a check.
  engine::CorrectionServices services{handoff, clipboard, *shell_desktop_of(c.app()),
                                      *ui_events_of(c.app())};
  answer(c, engine::correction_apply(*state, original, corrected, services));
}

void correction_hide(Invocation& c) {
  answer(c, engine::correction_hide(*shell_desktop_of(c.app())));
}

// The device lists never fail: without an audio library they are empty.
void device_list(Invocation& c, store::CommandResult (*list)(platform::AudioHost&)) {
  // One body serves both device commands, with the engine function to run passed in as `list`.
  // `host` is a result around a pointer, hence the double dereference below.
  auto host = engine_devices().audio_host();
  if (!host) {
    fmt::print(stderr, "[audio] audio library unavailable: {}\n", host.error());
    // Goes through the same JSON conversion with no labels, so the page gets the usual shape and
    // needs no error path.
    c.resolve(engine::device_labels_to_json({}));
    return;
  }
  answer(c, list(**host));
}

void mic_monitor_start(Invocation& c) {
  Shared<MicMonitor> monitor;
  // Stays empty when the page names no microphone, and is passed on to the engine like that.
  std::optional<std::string> mic_label;
  if (!take(c, c.state<MicMonitor>("monitor"), monitor) ||
      !take(c, c.optional_text_arg("micLabel"), mic_label)) {
    return;
  }
  auto host = engine_devices().audio_host();
  if (!host) {
    // The monitor is closed even though no new one can start, so a failed start does not leave an
    // earlier one running behind the error.
    monitor->take_and_close();
    c.reject(Json(host.error()));
    return;
  }
  // The events live in the application's state, as long as the monitor's stream can.
  engine::MicMonitorEnv env{**host, system_clock(), *ui_events_of(c.app())};
  answer(c, engine::mic_monitor_start(*monitor, env, mic_label));
}

void mic_monitor_stop(Invocation& c) {
  Shared<MicMonitor> monitor;
  if (!take(c, c.state<MicMonitor>("monitor"), monitor)) return;
  answer(c, engine::mic_monitor_stop(*monitor));
}

void sound_test(Invocation& c) {
  std::optional<std::string> output_label;
  if (!take(c, c.optional_text_arg("outputLabel"), output_label)) return;
  auto cues = engine_devices().cue_player();
  if (!cues) {
    fmt::print(stderr, "[sound] audio library unavailable: {}\n", cues.error());
    // Unlike the microphone monitor, a missing audio library is no error for the page here: it is
    // logged and the call still resolves, with null.
    c.resolve(nullptr);
    return;
  }
  answer(c, (*cues)->sound_test(output_label));
}

void hotkey_capture_start(Invocation& c) {
  std::string capture_id;
  if (!take(c, c.text_arg("captureId"), capture_id)) return;
  auto keys = engine_devices().keyboard();
  if (!keys) {
    // The keyboard's error is wrapped first so that the page gets the listener's wording and not
    // the bare reason.
    c.reject(Json(engine::HotkeyListenerError{keys.error()}.text()));
    return;
  }
  // The flags come from `hotkey_capture_flags()`, which the "hotkey_capture_cancel" entry passes
  // too; that is the link between a start and its cancel, so both must keep using it.
  engine::HotkeyCaptureEnv env{
      *ui_events_of(c.app()), **keys, system_clock(), engine::hotkey_capture_flags(), {}};
  answer(c, engine::hotkey_capture_start(env, capture_id));
}

}  // namespace

void add_engine_commands(CommandTable& table) {
  // Keys are the names pages invoke. Handlers that need state, arguments or devices are named
  // functions above; the lambdas only adapt engine calls to the `Invocation&` signature.
  table.insert({
      {"corrections_load", [](Invocation& c) { answer(c, engine::corrections_load()); }},
      {"profile_load", [](Invocation& c) { answer(c, engine::profile_load()); }},
      {"profile_save", profile_save},
      {"history_correct", history_correct},
      {"correction_get_last", correction_get_last},
      {"correction_apply", correction_apply},
      {"correction_hide", correction_hide},
      {"audio_input_devices", [](Invocation& c) { device_list(c, engine::audio_input_devices); }},
      {"audio_output_devices", [](Invocation& c) { device_list(c, engine::audio_output_devices); }},
      {"mic_monitor_start", mic_monitor_start},
      {"mic_monitor_stop", mic_monitor_stop},
      {"sound_test", sound_test},
      {"hotkey_capture_start", hotkey_capture_start},
      {"hotkey_capture_cancel",
       [](Invocation& c) {
         answer(c, engine::hotkey_capture_cancel(engine::hotkey_capture_flags()));
       }},
  });
}

}  // namespace talvero::shell
