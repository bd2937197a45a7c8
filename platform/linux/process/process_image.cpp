/*
 * Finds the program file of a process through its /proc link, giving none for process 0 or an
 * unreadable link.
 */
#include "talvero/platform/process_image.h"

#include <unistd.h>

#include <string>

#include "talvero/common/text.h"

namespace talvero::platform {

std::optional<std::string> process_image_path(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts without notice: 255 bytes in a buffer of 256 are complete, 256 may not be.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return text::utf8_lossy(buf);
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
}

}  // namespace talvero::platform
