// One run of fernhand: parse, read the text, set the clipboard, then either stop (clipboard
// only) or activate the target and send the paste input. Reports one line and an exit code.
#pragma once

#include <span>
#include <string>

#include "paste_env.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// The exit code of a paste that found the keyboard held by another client, or whose keys
// another client took: trying another target window would meet the same grab.
inline constexpr int kExitKeyboardHeld = 2;

// Returns the exit code: 0 after "paste: clipboard-only chars={}" or "paste: ok hwnd={}
// chars={} method={}" on `env.out`, 1 after "paste: error: {}" on `env.err` (kExitKeyboardHeld
// after "paste: error: keyboard held by another client" or "paste: error: paste keys went to
// another client"). A paste succeeds once its keys reached the target's program. The first
// error ends the run; the clipboard keeps the text after failures behind the clipboard step.
// When the activation took the focus from another window, the focus goes back to it at the end,
// whatever the outcome, on a desktop where the input sent stays with the target then.
int run_paste(std::span<const std::string> argv, platform::PasteDesktop& desktop,
              const PasteEnv& env);

}  // namespace talvero::fernhand
