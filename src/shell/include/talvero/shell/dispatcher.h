// The command dispatcher: every command call of the front end reaches `dispatch_command`, which
// finds the handler by the command's exact name (byte for byte, case-sensitive), lets it take
// its managed state and arguments, runs it and answers the call once. Handlers run on the
// calling thread (the shell's event loop), except those that wait for a file, a device or a
// child process: they run on threads for blocking work ("talvero-blocking") and answer when
// done, so no window's drawing or input waits for them. Those of one window that touch the same
// thing (the whole-file stores; the settings and the package choice; the audio devices) run one
// after another in the order they came, so a page's write is seen by its next read.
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
