#include "talvero/shell/dispatcher.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "command_lanes.h"
#include "command_table.h"
#include "talvero/platform/process.h"
#include "talvero/shell/autostart.h"
#include "talvero/shell/dictation_readings.h"
#include "talvero/shell/inline_handlers.h"
#include "talvero/shell/main_window.h"
#include "talvero/shell/overlay_message.h"
#include "talvero/shell/panic_hook.h"
#include "talvero/shell/restart.h"
#include "talvero/shell/settings_effects.h"
#include "talvero/store/history.h"
#include "talvero/store/log_commands.h"
#include "talvero/store/session_log.h"
#include "talvero/store/settings.h"
#include "talvero/store/totals.h"

namespace talvero::shell {

namespace {

// xdg-open with the absolute folder, never through a shell and not waited for.
Status<std::string> open_in_file_manager(const std::filesystem::path& folder) {
  platform::Command command;
  command.program = "xdg-open";
  command.args = {folder.string()};
  if (auto opened = platform::system_process_spawner().spawn_detached(command); !opened) {
    return err(opened.error().text());
  }
  return Unit{};
}

CommandTable make_command_table() {
  CommandTable table = {
      {"app_quit", [](Invocation& c) { answer(c, app_quit(c.app())); }},
      {"app_restart", [](Invocation& c) { answer(c, app_restart(c.app())); }},
      {"open_main_window", [](Invocation& c) { answer(c, open_main_window(c.app())); }},
      {"data_root_get", [](Invocation& c) { answer(c, data_root_get()); }},
      {"diagnostics_log_path", [](Invocation& c) { answer(c, store::diagnostics_log_path()); }},
      // Read only when the shell kept no answer from the file as it is now.
      {"history_load",
       [](Invocation& c) {
         c.resolve_made(store::history_source(),
                        [] { return text_answer("history_load", store::history_load()); });
       }},
      {"history_delete_entry",
       [](Invocation& c) {
         std::string ts, text;
         if (!take(c, c.text_arg("ts"), ts) || !take(c, c.text_arg("text"), text)) return;
         answer(c, store::history_delete_entry(ts, text));
       }},
      {"history_clear", [](Invocation& c) { answer(c, store::history_clear()); }},
      {"main_window_ready", [](Invocation& c) { answer(c, main_window_ready(c.app())); }},
      {"toggle_main_window", [](Invocation& c) { answer(c, toggle_main_window(c.app())); }},
      {"hide_main_window", [](Invocation& c) { answer(c, hide_main_window(c.app())); }},
      {"overlay_message_show",
       [](Invocation& c) {
         Json width, height;
         if (!take(c, c.json_arg("width"), width) || !take(c, c.json_arg("height"), height)) {
           return;
         }
         answer(c, overlay_message_show(c.app(), width, height));
       }},
      {"overlay_message_hide",
       [](Invocation& c) {
         answer(c, overlay_message_hide(c.app(), engine_dictation_readings()));
       }},
      {"diagnostics_log",
       [](Invocation& c) {
         std::string level, message;
         std::optional<std::string> context;
         if (!take(c, c.text_arg("level"), level) || !take(c, c.text_arg("message"), message) ||
             !take(c, c.optional_text_arg("context"), context)) {
           return;
         }
         answer(c, store::diagnostics_log(level, message, context));
       }},
      {"diagnostics_open_log_folder",
       [](Invocation& c) { answer(c, store::diagnostics_open_log_folder(open_in_file_manager)); }},
      {"settings_load", [](Invocation& c) { answer(c, store::settings_load()); }},
      {"settings_patch",
       [](Invocation& c) {
         Json patch;
         if (!take(c, c.json_arg("patch"), patch)) return;
         ShellSettingsEffects effects(c.app(), engine_dictation_readings);
         answer(c, store::settings_patch(patch, effects));
       }},
      {"settings_set_aside",
       [](Invocation& c) { answer(c, store::settings_set_aside(system_clock())); }},
      {"statistik_gesamt", [](Invocation& c) { answer(c, store::statistik_gesamt()); }},
      {"autostart_get", [](Invocation& c) { answer(c, autostart_get()); }},
      {"autostart_set",
       [](Invocation& c) {
         bool enabled = false;
         if (!take(c, c.bool_arg("enabled"), enabled)) return;
         answer(c, autostart_set(enabled));
       }},
  };
  add_engine_commands(table);
  add_runtime_commands(table);
  add_setup_commands(table);
  return table;
}

const CommandTable& command_table() {
  static const CommandTable table = make_command_table();
  return table;
}

// The commands that wait for a file, a device or a child process, by what they touch: a call
// waits only for the earlier calls of its window on the same files, so a page's patch is always
// seen by its next load, while a load of a large history holds up no call on another file. A
// large history takes seconds, fernhand up to its limit, PortAudio waits for the audio server,
// every write for its fsyncs, and a log line for the log's lock. A correction writes the history,
// the correction log and the profile; the learned rules are made of the log and the profile.
const std::vector<std::string_view>& blocking_lanes(std::string_view command) {
  using Lanes = std::vector<std::string_view>;
  static const std::map<std::string_view, Lanes, std::less<>> kLanes = {
      {"history_load", {"history"}},
      {"history_delete_entry", {"history"}},
      {"history_clear", {"history"}},
      {"history_correct", {"history", "corrections", "profile"}},
      {"corrections_load", {"corrections"}},
      {"correction_apply", {"corrections", "profile"}},
      {"profile_load", {"profile"}},
      {"profile_save", {"profile", "corrections"}},
      {"statistik_gesamt", {"totals"}},
      {"settings_load", {"settings"}},
      {"settings_patch", {"settings"}},
      {"settings_set_aside", {"settings"}},
      {"hotkeys_apply", {"settings"}},
      // Both read the settings; in one lane the end of a message never overtakes its start.
      {"overlay_message_show", {"settings"}},
      {"overlay_message_hide", {"settings"}},
      {"autostart_get", {"autostart"}},
      {"autostart_set", {"autostart"}},
      {"package_state_load", {"package"}},
      {"package_activate", {"package"}},
      {"package_install_start", {"package"}},
      // A restart waits for the writes that the new program is to see.
      {"app_restart", {"settings", "autostart", "package"}},
      {"audio_input_devices", {"audio"}},
      {"audio_output_devices", {"audio"}},
      {"mic_monitor_start", {"audio"}},
      {"mic_monitor_stop", {"audio"}},
      {"sound_test", {"audio"}},
      {"diagnostics_log", {"log"}},
      {"diagnostics_open_log_folder", {"processes"}},
      {"hotkey_capture_start", {"keys"}},
      {"hotkey_capture_cancel", {"keys"}},
  };
  static const Lanes kNone;
  auto it = kLanes.find(command);
  return it == kLanes.end() ? kNone : it->second;
}

CommandLanes& command_lanes() {
  static CommandLanes* const lanes = new CommandLanes();  // lives as long as the process
  return *lanes;
}

}  // namespace

void run_answering(CommandHandlerFn handler, Invocation& call) {
  try {
    handler(call);
  } catch (...) {
    // Answered (a later answer is dropped), so the page's call does not wait for ever.
    const std::string what = current_exception_text();
    store::write_log_line("command", fmt::format("{} failed: {}", call.command(), what));
    call.reject(Json(fmt::format("Talvero konnte {} nicht ausführen: {}", call.command(), what)));
  }
}

bool dispatch_from(const CommandTable& table, Invocation& call) {
  auto it = table.find(call.command());
  if (it == table.end()) return false;
  const auto& touched = blocking_lanes(call.command());
  if (touched.empty()) {
    run_answering(it->second, call);
    return true;
  }
  std::vector<std::string> lanes;
  for (std::string_view lane : touched) {
    lanes.push_back(std::string(call.window_label()).append("/").append(lane));
  }
  command_lanes().run(
      lanes, [handler = it->second, call]() mutable { run_answering(handler, call); },
      [app = call.app()](std::function<void()> work) mutable {
        return app.async_runtime().spawn_blocking(std::move(work)).ok();
      });
  return true;
}

bool dispatch_command(Invocation& call) { return dispatch_from(command_table(), call); }

platform::shell::ShellStatus emit_ui_event(const App& app, std::string_view name) {
  return app.emit(name, Json(nullptr));
}

}  // namespace talvero::shell
