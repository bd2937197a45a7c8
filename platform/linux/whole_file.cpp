/*
 * Reads a file into a string with bare system calls; a failed open or read comes back as its errno
 * and message.
 */
#include "talvero/platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvero::platform {

namespace {

SystemError system_error(int code) {
  return SystemError{static_cast<std::uint32_t>(code), std::strerror(code)};
}

Result<std::string, SystemError> read_all(int fd) {
  std::string data;
  struct stat st {};
  // The size only saves reallocations: the loop below reads to end of file, whatever size was
  // reported.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string, SystemError> read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error(errno));
  Result<std::string, SystemError> data = read_all(fd);
  // `data` already holds any read error, so close may change errno.
  close(fd);
  return data;
}

}  // namespace talvero::platform
