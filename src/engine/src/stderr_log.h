// Log lines of the engine that go to standard error, which the setup sequence redirects into
// the session log (they carry no time there).
#pragma once

#include <string>
#include <string_view>

namespace talvero::engine {

// Writes the line and a line feed in one write, so lines of several threads never mix.
void log_stderr(std::string_view line);


}  // namespace talvero::engine
