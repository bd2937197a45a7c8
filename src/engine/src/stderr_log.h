// Log lines of the engine that go to standard error, which the setup sequence redirects into
// the session log (they carry no time there).
#pragma once

#include <string>
#include <string_view>

namespace talvero::engine {

// Writes the line and a line feed in one write, so lines of several threads never mix.
void log_stderr(std::string_view line);

// The text in double quotes with quotes, backslashes and control characters escaped by a
// backslash (\n, \r, \t, \0, else \u{XX}), as log lines show user-given texts.
std::string debug_quoted(std::string_view text);

}  // namespace talvero::engine
