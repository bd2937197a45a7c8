/*
 * Maps command names to handlers and runs the one a call names. The table is built on first use
 * from the entries here and those the engine, runtime and setup functions add. Handlers that take
 * arguments stop at the first one that does not fit. Commands that go through a whole data file
 * are posted to one background loop, the others run on the calling thread. The returned bool tells
 * whether the name is known, not whether the command succeeded.
 */
#include "talvero/shell/dispatcher.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "command_table.h"
#include "talvero/common/thread.h"
#include "talvero/platform/process.h"
#include "talvero/platform/shell/task_loop.h"
#include "talvero/shell/autostart.h"
#include "talvero/shell/dictation_readings.h"
#include "talvero/shell/inline_handlers.h"
#include "talvero/shell/main_window.h"
#include "talvero/shell/restart.h"
#include "talvero/shell/settings_effects.h"
#include "talvero/store/history.h"
#include "talvero/store/log_commands.h"
#include "talvero/store/settings.h"
#include "talvero/store/totals.h"

namespace talvero::shell {

namespace {

// xdg-open with the absolute folder, never through a shell and not waited for.
Status<std::string> open_in_file_manager(const std::filesystem::path& folder) {
  platform::Command command;
  command.program = "xdg-open";
  // The folder is a single entry in the argument list, so a space in its name does not split it.
  command.args = {folder.string()};
  // Success means only that xdg-open was started; what it does afterwards is not seen here.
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
      {"history_load", [](Invocation& c) { answer(c, store::history_load()); }},
      {"history_delete_entry",
       [](Invocation& c) {
         std::string ts, text;
         // A failed `take` has already answered the call, so the handler just returns; going on
         // would answer it a second time. The `||` also keeps the second argument from being
         // looked at after the first one failed.
         if (!take(c, c.text_arg("ts"), ts) || !take(c, c.text_arg("text"), text)) return;
         answer(c, store::history_delete_entry(ts, text));
       }},
      {"history_clear", [](Invocation& c) { answer(c, store::history_clear()); }},
      {"main_window_ready", [](Invocation& c) { answer(c, main_window_ready(c.app())); }},
      {"toggle_main_window", [](Invocation& c) { answer(c, toggle_main_window(c.app())); }},
      {"hide_main_window", [](Invocation& c) { answer(c, hide_main_window(c.app())); }},
      {"diagnostics_log",
       [](Invocation& c) {
         std::string level, message;
         // The context may be left out of the call, which is why it alone is read as an optional.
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
         // The effects object lives only for this call, so `settings_patch` must be finished with
         // it when it returns.
         ShellSettingsEffects effects(c.app(), engine_dictation_readings);
         answer(c, store::settings_patch(patch, effects));
       }},
      {"statistik_gesamt", [](Invocation& c) { answer(c, store::statistik_gesamt()); }},
      {"autostart_get", [](Invocation& c) { answer(c, autostart_get()); }},
      {"autostart_set",
       [](Invocation& c) {
         bool enabled = false;
         if (!take(c, c.bool_arg("enabled"), enabled)) return;
         answer(c, autostart_set(enabled));
       }},
  };
  // The setup entries are added with `insert`, which keeps an entry that is already there: for a
  // name used twice, the one added first stays.
  add_engine_commands(table);
  add_runtime_commands(table);
  add_setup_commands(table);
  return table;
}

const CommandTable& command_table() {
  // The local static is initialised once even when threads call at the same time. The table is
  // const afterwards, so lookups need no lock.
  static const CommandTable table = make_command_table();
  return table;
}

// Commands that read or rewrite a whole data file; a large history takes seconds.
bool reads_or_rewrites_whole_file(std::string_view command) {
  // Membership here decides only where a command runs, and the match is by exact name: a renamed
  // command that is not renamed here moves back to the calling thread. Some of these names are not
  // among the entries above and come from the functions that add to the table.
  static constexpr std::string_view kCommands[] = {
      "history_load",     "history_correct", "history_delete_entry", "history_clear",
      "corrections_load", "profile_load",    "statistik_gesamt"};
  return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

// One thread that runs the whole-file commands in the order they came, so that the event loop
// goes on serving every other command meanwhile. Null when no thread could be made: the
// commands then run where they were called.
platform::shell::TaskLoop* file_command_loop() {
  // The initialiser runs once, on the first whole-file command. Its result is kept even when it is
  // null, so a failed thread start is not tried again.
  static platform::shell::TaskLoop* const loop = []() -> platform::shell::TaskLoop* {
    auto* made = new platform::shell::TaskLoop();  // lives as long as the process
    auto thread = spawn_named_thread("talvero-files", [made] { made->run_until_quit(); });
    if (!thread) return nullptr;
    thread->detach();
    return made;
  }();
  return loop;
}

}  // namespace

bool dispatch_command(Invocation& call) {
  const auto& table = command_table();
  auto it = table.find(call.command());
  // An unknown name is left unanswered here; the caller learns of it from the false.
  if (it == table.end()) return false;
  if (reads_or_rewrites_whole_file(call.command())) {
    if (auto* loop = file_command_loop()) {
      // The handler and the call are copied into the task, because the caller's `call` may be gone
      // when the loop gets to it. The lambda is mutable since handlers take the call by non-const
      // reference. True is returned before the command has run; its answer comes later through the
      // copy.
      loop->post([handler = it->second, call]() mutable { handler(call); });
      return true;
    }
  }
  // Whole-file commands also end up here when the file thread could not be started.
  it->second(call);
  return true;
}

platform::shell::ShellStatus emit_ui_event(const App& app, std::string_view name) {
  // The event carries a null payload, so its name is all that a listener gets.
  return app.emit(name, Json(nullptr));
}

}  // namespace talvero::shell
