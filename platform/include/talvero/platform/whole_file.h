// Reading a whole file by its UTF-8 path, with the system's own error when that fails.
// Backends: POSIX (linux/files/whole_file.cpp) and Win32 (win32/whole_file.cpp, wide-character
// path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "talvero/common/result.h"

namespace talvero::platform {

// A failed system call: the system's error code (errno, or a Windows system error code) and
// the system's message for it (strerror, or FormatMessageW without its closing line break).
struct SystemError {
  std::uint32_t code = 0;
  std::string message;
};

// The file's bytes, unchanged. Only a regular file is read: anything else (a folder, a FIFO, a
// device such as /dev/zero) is an error without waiting on it ("not a regular file", with
// EINVAL or ERROR_INVALID_FUNCTION), and so is a file of more than `max_bytes` (EFBIG or
// ERROR_FILE_TOO_LARGE), checked while reading, so a file that grows meanwhile stops there.
Result<std::string, SystemError> read_whole_file(const std::string& path, std::size_t max_bytes);

}  // namespace talvero::platform
