// The panic hook: a panic of any thread (an exception escaping a thread started by
// `spawn_named_thread`) and a call of std::terminate (an exception escaping the main thread,
// or a fatal error of the runtime) are written to the session log under the tag "panic", as
// "panicked at thread '{}':" and the message, before the handling installed before runs (which
// prints to standard error, that is the session log too once it is open).
#pragma once

#include <string>

namespace talvero::shell {

// Installs both hooks; later calls change nothing.
void install_panic_hook();

// The message of the exception being handled, for the terminate hook: its what(), "unknown
// exception", or "terminate called without an active exception".
std::string current_exception_text();

}  // namespace talvero::shell
