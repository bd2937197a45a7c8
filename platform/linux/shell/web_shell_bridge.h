// The text of /__talvero/bridge.js for an application. Internal to the web shell.
#pragma once

#include <string>

#include "talvero/platform/shell/config.h"

namespace talvero::platform::shell::web {

// The script knows each page's window label ("/" is the window of "index.html") and the version
// for the windows that may read it; it never holds the token.
std::string bridge_script(const ShellConfig& config);

}  // namespace talvero::platform::shell::web
