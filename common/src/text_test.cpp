/*
 * Pins down the text helpers with literal input and output, above all where bytes, scalars and
 * user-visible characters differ. Invalid UTF-8 appears in several tests because each helper
 * treats it in its own way: refused, replaced or left in place.
 */
#include "talvero/common/text.h"

#include <gtest/gtest.h>

namespace talvero::text {
namespace {

TEST(TextTest, ScalarCountsAndValidity) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("Grüße"), 5u);
  EXPECT_EQ(scalar_count("a😀b"), 3u);  // one scalar above U+FFFF
  EXPECT_TRUE(is_valid_utf8("Grüße 😀"));
  // A lead byte with nothing after it.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(TextTest, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");  // a cut four-byte sequence is one subpart
  // 0x28 can't continue the sequence that C3 opens, so only C3 is replaced and the "(" survives.
  EXPECT_EQ(utf8_lossy("\xC3\x28"), "\uFFFD(");
}

TEST(TextTest, ScalarsRoundTrip) {
  std::string s = "Zürich 😀 ß";
  EXPECT_EQ(from_scalars(to_scalars(s)), s);
  EXPECT_EQ(to_scalars("😀"), U"😀");
}

TEST(TextTest, CaseMappingIsFullUnicode) {
  EXPECT_EQ(to_lower("ÄÖÜ Straße"), "äöü straße");
  // The result is longer than the input, which a mapping of single characters couldn't give.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  // One scalar becomes two: an "i" and a combining dot above.
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(ascii_lower("ÄBc"), "Äbc");
  EXPECT_TRUE(equals_ignore_ascii_case("Whisper", "wHISPER"));
  // Both are two bytes long, so the size check passes and the comparison itself must tell them
  // apart.
  EXPECT_FALSE(equals_ignore_ascii_case("Ä", "ä"));
}

TEST(TextTest, CharacterClasses) {
  struct Case {
    char32_t c;
    bool space, alnum;
  };
  for (Case k : {Case{U' ', true, false}, Case{U'\u00A0', true, false},
                 Case{U'\u3000', true, false}, Case{U'\n', true, false}, Case{U'a', false, true},
                 Case{U'ß', false, true}, Case{U'٣', false, true}, Case{U'½', false, true},
                 Case{U'_', false, false}, Case{U'-', false, false}, Case{U'😀', false, false}}) {
    // The code point is printed as a number, since some of these characters can't be seen in a
    // log.
    EXPECT_EQ(is_whitespace(k.c), k.space) << static_cast<uint32_t>(k.c);
    EXPECT_EQ(is_alphanumeric(k.c), k.alnum) << static_cast<uint32_t>(k.c);
  }
}

TEST(TextTest, TrimUsesUnicodeWhitespace) {
  EXPECT_EQ(trim("\u00A0 hallo welt\t\u3000"), "hallo welt");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  // The invalid byte stops the trimming from both sides and is kept, not replaced.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim("   "), "");
}

TEST(TextTest, DebugQuotedKeepsAnyTextOnOneLine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The case with a NUL gives its length, because a view made from a plain literal would end at
  // that byte.
  for (Case k : {Case{"", R"("")"}, Case{"Strg+Alt", R"("Strg+Alt")"},
                 Case{R"(C:\a "b")", R"("C:\\a \"b\"")"}, Case{"a\nb\r\t", R"("a\nb\r\t")"},
                 Case{std::string_view("\0x", 2), R"("\0x")"},
                 Case{"\x1b[2J\x7f", R"("\u{1b}[2J\u{7f}")"}, Case{"grüß", R"("grüß")"}}) {
    EXPECT_EQ(debug_quoted(k.in), k.out) << k.in;
  }
}

}  // namespace
}  // namespace talvero::text
