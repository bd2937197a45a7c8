// Reading the text to paste: the whole file, which must be valid UTF-8, used unchanged (no
// trimming, line endings and a byte-order mark kept).
#pragma once

#include <string>

#include "talvero/common/result.h"

namespace talvero::fernhand {

// The error is the read error's text: "<system message> (os error N)" for a system error,
// "stream did not contain valid UTF-8" for other content.
Result<std::string, std::string> read_text_file(const std::string& path);

}  // namespace talvero::fernhand
