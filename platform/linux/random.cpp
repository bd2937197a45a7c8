/*
 * Fills a string from the kernel's random source, looping until the whole count is there, or
 * returns errno with its text.
 */
#include "talvero/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace talvero::platform {

Result<std::string, SystemError> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return err(SystemError{static_cast<std::uint32_t>(e), std::strerror(e)});
    }
    // One call may give fewer bytes than asked.
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace talvero::platform
