// The page side of the bridge (/__talvero/bridge.js) and the reading of its request bodies.
// Internal to the web shell.
#pragma once

#include <string>
#include <string_view>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/platform/shell/config.h"

namespace talvero::platform::shell::web {

// The script knows each page's window label ("/" is the window of "index.html") and the version
// for the windows that may read it; it never holds the token.
std::string bridge_script(const ShellConfig& config);

// A bridge request's body as the JSON object it must be, read by the strict reader (which also
// keeps deep nesting from overflowing the stack of the thread that copies the value), or the
// text for the 400 answer, in the reader's words: "invalid JSON: duplicate key \"cmd\"".
Result<Json, std::string> bridge_request_body(std::string_view body);

}  // namespace talvero::platform::shell::web
