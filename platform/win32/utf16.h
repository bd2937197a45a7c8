// UTF-8 <-> UTF-16 for the Win32 backends, through MultiByteToWideChar and WideCharToMultiByte.
// Invalid input is not refused: each bad sequence or lone surrogate becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace talvero::platform::win32 {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace talvero::platform::win32
