// Base64 with the standard alphabet and padding (libsodium's), strict on reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvero::platform {

std::string base64_encode(std::string_view bytes);
// Nothing for text that is not exactly such base64 (no blanks or line ends inside).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace talvero::platform
