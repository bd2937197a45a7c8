// The overlay grown for a message beside its pill, and back: the commands overlay_message_show
// and overlay_message_hide, which the overlay's page calls around the few seconds a message
// stands.
//
// Grown, the window is as large as the page asks (at least its own 52 by 34 logical pixels, at
// most its monitor's work area), on the side of the pill where that work area has room (the
// right first), and as much taller above and below; the pill stays where it was. It is shown
// then, also where "show only while recording" hides it at rest, unless the overlay is turned
// off. At the end it returns to its place and size, and its visibility is the rule's again
// (before the model is ready: what it was before the message). While grown the tracker leaves
// it where it is (`WindowFlags::overlay_message`).
#pragma once

#include "talvero/platform/shell/app.h"
#include "talvero/shell/overlay_visibility.h"
#include "talvero/shell/window_flags.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

// {"side": "right"} or {"side": "left"}: where the message goes; null when the overlay is
// turned off or missing. A width or height that is no positive number is refused with a text.
store::CommandResult overlay_message_show(const App& app, const Json& width, const Json& height,
                                          WindowFlags& flags = window_flags());

// Null; nothing happens when no message is shown. A failing window operation answers its text.
store::CommandResult overlay_message_hide(const App& app, DictationReadings readings,
                                          WindowFlags& flags = window_flags());

}  // namespace talvero::shell
