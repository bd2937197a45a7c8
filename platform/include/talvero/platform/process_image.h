// The program file of a running process, by its id: how the paste road names the program that
// owns a window. Linux reads the link /proc/<pid>/exe; Windows asks QueryFullProcessImageNameW
// (a process opened with PROCESS_QUERY_LIMITED_INFORMATION).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvero::platform {

// The full path as UTF-8 text; bytes or UTF-16 units that do not decode become U+FFFD. None
// when the process does not exist or may not be asked (another user's), and for the id 0.
std::optional<std::string> process_image_path(std::uint32_t process_id);

}  // namespace talvero::platform
