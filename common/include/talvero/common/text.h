// Unicode text helpers on UTF-8 strings (ICU underneath).
//
// "Scalar" means a Unicode scalar value (a code point that is not a surrogate). Whitespace is
// the Unicode White_Space property; alphanumeric is Alphabetic or a numeric general category
// (Nd, Nl, No). Case mapping is the full, locale-independent mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvero::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

std::u32string to_scalars(std::string_view utf8);  // input is decoded lossily
std::string from_scalars(std::u32string_view scalars);
void append_scalar(std::string& out, char32_t c);
std::size_t scalar_count(std::string_view utf8);

bool is_whitespace(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Trims Unicode whitespace; on invalid UTF-8 only whole valid scalars are trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters escaped by a
// backslash (\n, \r, \t, \0, else \u{XX}), as log lines show outside texts: one line each,
// whatever the text holds.
std::string debug_quoted(std::string_view text);

}  // namespace talvero::text
