/*
 * Joins text and line feed in one buffer, then writes and flushes.
 */
#include "stderr_log.h"

#include <cstdio>

namespace talvero::engine {

void log_stderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace talvero::engine
