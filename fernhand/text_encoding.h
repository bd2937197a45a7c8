// The Unicode forms fernhand needs: strict UTF-8 checking, UTF-16 for the clipboard block, the
// scalar count of the result lines and White_Space trimming of option values.
//
// Written out here rather than taken from ICU: fernhand starts once per paste, and loading ICU
// would add more to each start than the whole rest of its work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvero::fernhand {

// Well-formed UTF-8 only: no overlong forms, surrogates, values above U+10FFFF or cut-off
// sequences.
bool is_valid_utf8(std::string_view text);

// For valid UTF-8: its UTF-16 code units (surrogate pairs above U+FFFF), no terminator.
std::u16string to_utf16(std::string_view valid_utf8);

// For valid UTF-8: the number of Unicode scalar values.
std::size_t scalar_count(std::string_view valid_utf8);

// Drops leading and trailing characters with the Unicode White_Space property; bytes that are
// not valid UTF-8 are kept and stop the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace talvero::fernhand
