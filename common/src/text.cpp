/*
 * Handles UTF-8 text by scalar value on top of ICU: validation, repair, conversion, character
 * classes, case mapping, trimming and quoting. Most forward walks share next_scalar, which reports
 * an invalid subpart as a negative value, and each caller decides whether that means failure,
 * U+FFFD or a stop. Encoding goes through append_scalar, which keeps its output well-formed. Case
 * mapping takes a detour through UTF-16, because ICU's string functions work on that. The
 * functions keep no state between calls.
 */
#include "talvero/common/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace talvero::text {
namespace {

// Decodes one scalar at i (advancing i); returns a negative value for an invalid subpart.
UChar32 next_scalar(std::string_view s, int32_t& i) {
  UChar32 c;
  // The macro reads the first byte without a bounds check, so i must be below the size on entry.
  // It moves i by at least one byte even on bad input, which is why the loops over it end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // The byte count is enough: one to three bytes become one UTF-16 unit, and four bytes become
  // two.
  out.reserve(s.size());
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c = next_scalar(s, i);
    if (c < 0) c = 0xFFFD;
    // Scalars above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U16_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    // U16_NEXT hands back an unpaired surrogate as it is, and that has no valid UTF-8 form.
    append_scalar(out, U_IS_SURROGATE(c) ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// Runs an ICU case function over the whole text, at most twice. Case mapping can lengthen text
// ("ß" becomes "SS"), so the first buffer has 16 spare units. If that is still too small, ICU
// returns the length needed and the second call gets exactly that much room.
template <typename MapFn>
std::string map_case(std::string_view utf8, MapFn map) {
  std::u16string src = to_utf16(utf8);
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                  static_cast<int32_t>(src.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(n), u'\0');
    // ICU functions return at once when the status passed in is already a failure, so without this
    // reset the second call would do nothing.
    status = U_ZERO_ERROR;
    n = map(dst.data(), n, src.data(), static_cast<int32_t>(src.size()), &status);
  }
  // On any other failure the caller gets the input bytes back unmapped. A buffer without room for
  // the terminator is only a warning and doesn't end up here.
  if (U_FAILURE(status)) return std::string(utf8);
  dst.resize(static_cast<size_t>(n));
  return from_utf16(dst);
}

}  // namespace

// Stops at the first invalid subpart. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    if (next_scalar(s, i) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Only a hint: a single bad byte grows to the three bytes of U+FFFD, so heavily damaged text may
  // still reallocate.
  out.reserve(s.size() + 8);
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    int32_t start = i;
    UChar32 c = next_scalar(s, i);
    if (c < 0) {
      append_scalar(out, 0xFFFD);
    } else {
      // Valid scalars are copied as their original bytes, with no need to encode them again.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::u32string to_scalars(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (int32_t i = 0; i < static_cast<int32_t>(utf8.size());) {
    UChar32 c = next_scalar(utf8, i);
    // Each invalid subpart gives one element, so the length equals scalar_count of the same text.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_scalar(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF can't be encoded in UTF-8. Replacing them first lets the
  // branches below assume a valid scalar.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte takes the top bits and each following byte takes six: U+00E4 gives 0xC0 | 3 =
    // C3, then 0x80 | 0x24 = A4.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string from_scalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_scalar(out, c);
  return out;
}

// An invalid subpart counts as one, in line with what utf8_lossy would write for it.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(utf8.size());) {
    next_scalar(utf8, i);
    ++n;
  }
  return n;
}

bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
// Takes in letter-like and other numbers as well as decimal digits, so both "½" and "٣" are
// numeric.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string to_lower(std::string_view utf8) {
  // ICU sees the whole string, not single scalars, so mappings that depend on context work, such
  // as the sigma at the end of a word.
  return map_case(utf8, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
    return u_strToLower(d, dn, s, sn, "", st);
  });
}
std::string to_upper(std::string_view utf8) {
  return map_case(utf8, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
    return u_strToUpper(d, dn, s, sn, "", st);
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside 'A' to 'Z', so "Ä" passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Lowering ASCII never changes the length, so texts of different size can be refused before any
  // copy is made.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The result points into the caller's text and must not outlive it. j looks ahead and i moves only
// once the scalar proved to be whitespace, so an invalid byte ends the trimming and is kept.
std::string_view trim_start(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t j = i;
    UChar32 c = next_scalar(s, j);
    if (c < 0 || !is_whitespace(static_cast<char32_t>(c))) break;
    i = j;
  }
  return s.substr(static_cast<size_t>(i));
}

std::string_view trim_end(std::string_view s) {
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t j = end;
    UChar32 c;
    // Steps j back to the start of the previous scalar, so a multi-byte space such as U+3000 is
    // removed whole or not at all.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, j, c);
    if (c < 0 || !is_whitespace(static_cast<char32_t>(c))) break;
    end = j;
  }
  return s.substr(0, static_cast<size_t>(end));
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the test below. As unsigned values they fall through and UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace talvero::text
