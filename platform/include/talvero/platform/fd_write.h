// Writing a whole buffer to a file descriptor (a file, a pipe or a socket of our own).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace talvero::platform {

// Writes all of `data`, repeating writes that were cut short or interrupted by a signal. False
// at the first failure (errno says why) or a write that took nothing.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
  return write_all(fd, std::string_view(static_cast<const char*>(data), size));
}

}  // namespace talvero::platform
