/*
 * Joins time stamp, text and line break into one string before appending, so that an entry goes
 * out in one call, and raises times before 1970 to 0.
 */
#include "talvero/bootwell/files/setup_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "talvero/platform/atomic_file.h"
#include "talvero/platform/files.h"

namespace talvero::bootwell {

void append_setup_log(const std::filesystem::path& log, std::string_view text, Clock& clock) {
  if (log.has_parent_path()) (void)platform::create_private_folders(log.parent_path());
  int64_t unix = std::max<int64_t>(clock.unix_seconds(), 0);
  (void)platform::append_to_file(log, fmt::format("[{}] {}\n", unix, text));
}

}  // namespace talvero::bootwell
