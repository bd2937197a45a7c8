// The command dispatcher: every command call of the front end reaches `dispatch_command`, which
// finds the handler by the command's exact name (byte for byte, case-sensitive), lets it take
// its managed state and arguments, runs it and answers the call once. Handlers run on the
// calling thread, except those that read or rewrite a whole data file (the history, the
// corrections, the profile, the totals): they run in order on one thread of their own
// ("talvero-files"), so a large file never holds up the other commands.
//
// Argument rules (all handlers): text and boolean members must be present with their JSON type;
// an optional text may be absent or null; a JSON value must be present. Members a command does
// not declare are ignored. The first argument or state that cannot be taken is answered with
// the shell's error text, which names the command and the key or state, and the handler does
// nothing. A command whose subsystem is not built is not in the table: the shell then answers
// its own not-found error.
#pragma once

#include <string_view>

#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/invoke.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::Invocation;

// Runs the command's handler and returns true; false, without answering, for any other name.
bool dispatch_command(Invocation& call);

// Sends the event with the payload null to every window ("history:pruned", "profile:changed",
// "runtime:ready", "correction:open"). Callers drop the result.
platform::shell::ShellStatus emit_ui_event(const App& app, std::string_view name);

}  // namespace talvero::shell
