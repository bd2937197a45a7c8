// The installer's log, <local_root>/logs/setup.log: only ever appended to, one entry
// "[{unix seconds}] {text}" per line. A text with line breaks continues on the next lines.
#pragma once

#include <filesystem>
#include <string_view>

#include "talvero/common/clock.h"

namespace talvero::bootwell {

// Creates the log's folders, then appends the entry in one write. Every failure is ignored: a
// log that cannot be written misses its lines, and the install goes on.
void append_setup_log(const std::filesystem::path& log, std::string_view text,
                      Clock& clock = system_clock());

}  // namespace talvero::bootwell
