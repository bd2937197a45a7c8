#include "talvero/bootwell/files/setup_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "talvero/platform/files.h"

namespace talvero::bootwell {

void append_setup_log(const std::filesystem::path& log, std::string_view text, Clock& clock) {
  std::error_code ec;
  if (log.has_parent_path()) std::filesystem::create_directories(log.parent_path(), ec);
  int64_t unix = std::max<int64_t>(clock.unix_seconds(), 0);
  (void)platform::append_to_file(log, fmt::format("[{}] {}\n", unix, text));
}

}  // namespace talvero::bootwell
