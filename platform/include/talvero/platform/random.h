// Bytes from the operating system's random source (run and upload identifiers).
#pragma once

#include <cstddef>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/whole_file.h"

namespace talvero::platform {

// `count` random bytes, or the system's error when the source cannot give them.
Result<std::string, SystemError> random_bytes(std::size_t count);

}  // namespace talvero::platform
