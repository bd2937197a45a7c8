// Reading a whole file by its UTF-8 path, with the system's own error when that fails.
// Backends: POSIX (linux/whole_file.cpp) and Win32 (win32/whole_file.cpp, wide-character path).
#pragma once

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

// The file's bytes, unchanged. A folder is an error (EISDIR; access denied on Windows).
Result<std::string, SystemError> read_whole_file(const std::string& path);

}  // namespace talvero::platform
