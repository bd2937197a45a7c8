#include "text_encoding.h"

#include <cstdint>

namespace talvero::fernhand {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the scalar at `i` and moves `i` past it, or returns kInvalid and leaves `i`. The
// ranges of the second byte follow the Unicode standard's table of well-formed sequences.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(s[at]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;
  }
  if (s.size() - i < length) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t b = byte(i + k);
    if (b < low || b > high) return kInvalid;
    low = 0x80;
    high = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  i += length;
  return c;
}

// The White_Space property (stable since Unicode 6.3).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_scalar(text, i) == kInvalid) return false;
  }
  return true;
}

std::u16string to_utf16(std::string_view valid_utf8) {
  std::u16string out;
  out.reserve(valid_utf8.size());
  for (std::size_t i = 0; i < valid_utf8.size();) {
    char32_t c = next_scalar(valid_utf8, i);
    if (c == kInvalid) break;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view valid_utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid_utf8.size(); ++count) {
    if (next_scalar(valid_utf8, i) == kInvalid) break;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t c = next_scalar(text, next);
    if (c == kInvalid || !is_white_space(c)) break;
    begin = next;
  }
  // `end` follows the last character that is kept: not white space, or an invalid byte.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c = next_scalar(text, i);
    if (c == kInvalid) {
      end = ++i;
    } else if (!is_white_space(c)) {
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace talvero::fernhand
