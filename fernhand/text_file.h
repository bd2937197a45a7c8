// Reading the text to paste: the whole file, which must be valid UTF-8, used unchanged (no
// trimming, line endings and a byte-order mark kept).
#pragma once

#include <cstddef>
#include <string>

#include "talvero/common/result.h"

namespace talvero::fernhand {

// Far above any dictation; a larger file is refused rather than read without end.
inline constexpr std::size_t kMaxTextBytes = 64u << 20;

// Only a regular file is read (a FIFO or a device is refused at once, never waited on). The
// error is the read error's text: "<system message> (os error N)" for a system error,
// "stream did not contain valid UTF-8" for other content.
Result<std::string, std::string> read_text_file(const std::string& path);

}  // namespace talvero::fernhand
