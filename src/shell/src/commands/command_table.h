// The dispatcher's table and the helpers its handlers share: taking an argument or a state
// (a failure is answered with the shell's error and ends the call) and answering a result.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "talvero/platform/shell/invoke.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

using platform::shell::Invocation;
using CommandHandlerFn = void (*)(Invocation&);
using CommandTable = std::map<std::string, CommandHandlerFn, std::less<>>;

inline void answer(Invocation& call, store::CommandResult result) {
  if (result) {
    call.resolve(std::move(result).value());
  } else {
    call.reject(std::move(result).error());
  }
}

// A command's JSON text as an answer, with what it was made from.
inline platform::shell::InvokeAnswer text_answer(const std::string& command,
                                                 store::TextCommandResult result) {
  if (!result) return {false, std::move(result).error()};
  store::JsonText& text = result.value();
  return {true, nullptr, std::move(text.text),
          platform::shell::InvokeAnswer::Source{command, std::move(text.identity)}};
}

template <typename T>
bool take(Invocation& call, Result<T, platform::shell::ShellError> taken, T& out) {
  if (!taken) {
    call.reject_with(taken.error());
    return false;
  }
  out = std::move(taken).value();
  return true;
}

// Runs the handler; one that throws (a failed allocation, say) is answered with
// "Talvero konnte <command> nicht ausführen: <what>" and logged under "command".
void run_answering(CommandHandlerFn handler, Invocation& call);

// `dispatch_command` with the given table: the handler found by name runs on the calling
// thread, or, when the command waits for something, in its lanes on a blocking thread.
bool dispatch_from(const CommandTable& table, Invocation& call);

// The engine's commands: corrections, profile, history correction, audio, microphone test,
// sound test and hotkey capture.
void add_engine_commands(CommandTable& table);

// The running engine's commands: runtime_start_status, runtime_state and hotkeys_apply.
void add_runtime_commands(CommandTable& table);

// The setup subsystem's commands: package state, activation and sizes, the install status, and
// the system profile.
void add_setup_commands(CommandTable& table);

}  // namespace talvero::shell
