/*
 * Reads a file through the platform layer up to a size cap, turns a system error into text with
 * its code, and lets only well-formed UTF-8 through.
 */
#include "text_file.h"

#include <fmt/format.h>

#include "talvero/platform/whole_file.h"
#include "text_encoding.h"

namespace talvero::fernhand {

Result<std::string, std::string> read_text_file(const std::string& path) {
  Result<std::string, platform::SystemError> data = platform::read_whole_file(path, kMaxTextBytes);
  if (!data) return err(fmt::format("{} (os error {})", data.error().message, data.error().code));
  if (!is_valid_utf8(*data)) return err(std::string("stream did not contain valid UTF-8"));
  // Moved out, so a large text is not copied.
  return std::move(data).value();
}

}  // namespace talvero::fernhand
