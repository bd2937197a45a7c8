/*
 * Checks the strict JSON reader and the two writers through their results alone. A parameterised
 * table feeds one text per row to parse_json_strict and compares success or a piece of the error
 * text, so a new reading rule usually needs just a new row. The two helpers at the top build
 * nested input for the depth rows. Single tests then cover what the table can't express: the error
 * offset, member order, number kinds and exact output bytes.
 */
#include "talvero/common/json.h"

#include <gtest/gtest.h>

namespace talvero {
namespace {

// A depth of 3 gives "[[[]]]", and 0 gives an empty text, which is no JSON value.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"k": {"k": ... {} ...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  // The innermost "{}" is a level of its own, so the loop starts at 1: depth 2 gives {"k": {}}.
  // The depth must be at least 1, because depth - 1 would wrap round for 0.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += "{\"k\": ";
  return text + "{}" + std::string(depth - 1, '}');
}

struct StrictCase {
  const char* name;
  std::string text;
  bool skip_boms;
  bool ok;
  // Compared as a substring, so a row stays valid when the rest of the message changes. Rows that
  // succeed leave it empty and it isn't looked at.
  const char* error_part;  // a piece of the error text, when it fails
};

class StrictReaderTest : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictReaderTest, AcceptsOrRefuses) {
  const StrictCase& c = GetParam();
  auto r = parse_json_strict(c.text, {.skip_byte_order_marks = c.skip_boms});
  // On a mismatch this prints the value that was wrongly accepted or the error that was wrongly
  // given. The assertion ends the test here, so error() below is reached only for a failed parse.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? to_compact_json(*r) : r.error().text());
  if (!c.ok) {
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }
}

// The last argument takes each test's name from its row, so names must be unique and hold only
// letters, digits and underscores. In the row with a key beside the deep objects, substr(1) drops
// the first brace of the nested text, which joins its members to the outer object and keeps the
// depth at 200000.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictReaderTest,
    testing::Values(
        StrictCase{"plain_object", R"({"a": 1, "b": [true, null]})", false, true, ""},
        StrictCase{"one_bom_skipped", "\xEF\xBB\xBF{}", true, true, ""},
        StrictCase{"many_boms_skipped", "\xEF\xBB\xBF\xEF\xBB\xBF{}", true, true, ""},
        StrictCase{"bom_not_skipped", "\xEF\xBB\xBF{}", false, false, "syntax error"},
        StrictCase{"duplicate_key", R"({"a": 1, "a": 2})", false, false, "duplicate key \"a\""},
        StrictCase{"nested_duplicate", R"({"x": {"k": 1, "k": 1}})", false, false, "duplicate"},
        StrictCase{"same_key_other_objects", R"([{"k": 1}, {"k": 2}])", false, true, ""},
        StrictCase{"trailing_text", R"({"a": 1} x)", false, false, "end of input"},
        StrictCase{"two_values", "{} {}", false, false, "end of input"},
        StrictCase{"trailing_blank_ok", "{}\n  ", false, true, ""},
        StrictCase{"empty", "", false, false, "syntax error"},
        StrictCase{"invalid_utf8", "{\"a\": \"\xC3\x28\"}", false, false, "UTF-8"},
        StrictCase{"unterminated", R"({"a": )", false, false, "syntax error"},
        StrictCase{"deepest_allowed", nested_arrays(kMaxJsonDepth), false, true, ""},
        StrictCase{"one_level_too_deep", nested_arrays(kMaxJsonDepth + 1), false, false,
                   "nesting deeper than 256 levels"},
        // Deep enough to overflow any stack if a level costed a frame anywhere.
        StrictCase{"arrays_200000_deep", nested_arrays(200'000), false, false, "nesting deeper"},
        StrictCase{"objects_200000_deep_beside_a_key",
                   "{\"hotkey\": \"alt\", " + nested_objects(200'000).substr(1), false, false,
                   "nesting deeper"},
        StrictCase{"brackets_in_strings_do_not_nest", "[\"" + std::string(1000, '[') + "\"]", false,
                   true, ""}),
    [](const auto& info) { return info.param.name; });

// The outer object uses one level, so kMaxJsonDepth arrays inside it are one too many. With a
// limit of 256 the last array bracket is the offender, 255 bytes after the first one. The "[{"
// inside the string must not count, hence the search that starts at "b".
TEST(JsonTest, TooDeepErrorPointsAtTheFirstBracketPastTheLimit) {
  std::string text = "{\"a\": \"[{\", \"b\": " + nested_arrays(kMaxJsonDepth) + "}";
  auto r = parse_json_strict(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().offset, text.find('[', text.find("\"b\"")) + kMaxJsonDepth - 1);
}

TEST(JsonTest, KeepsMemberOrderAndNumberKinds) {
  // 18446744073709551615 is the largest unsigned 64-bit value. It would lose digits as a double
  // and doesn't fit a signed integer, so the round trip shows that it is kept as unsigned.
  auto r = parse_json_strict(R"({"z": 1, "a": -2, "m": 2.5, "big": 18446744073709551615})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_compact_json(*r), R"({"z":1,"a":-2,"m":2.5,"big":18446744073709551615})");
  EXPECT_TRUE((*r)["z"].is_number_unsigned());
  EXPECT_TRUE((*r)["a"].is_number_integer());
  EXPECT_TRUE((*r)["m"].is_number_float());
}

TEST(JsonTest, PrettyFormHasTwoSpaceIndentAndNoTrailingNewline) {
  // "b" stands before "a" to show that insertion order survives. The empty object must stay on one
  // line, and "ä" is written as it is while the newline is escaped.
  Json j = {{"b", 1}, {"a", Json::array({1, 2})}, {"e", Json::object()}, {"t", "ä\n"}};
  EXPECT_EQ(to_pretty_json(j),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"t\": \"ä\\n\"\n}");
}

TEST(JsonTest, SortedObjectsWriteMembersByName) {
  // The members are given out of order on purpose, so the expected text can come only from
  // sorting.
  SortedJson j = {{"text", "x"}, {"duration_s", 1.5}, {"lang", "de"}};
  EXPECT_EQ(to_compact_json(j), R"({"duration_s":1.5,"lang":"de","text":"x"})");
}

TEST(JsonTest, WriterNeverThrowsOnInvalidUtf8) {
  // The value is built directly because the strict reader refuses invalid UTF-8. The stray byte
  // comes out as EF BF BD, the UTF-8 form of U+FFFD.
  Json j = std::string("a\xFF");
  EXPECT_EQ(to_compact_json(j), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace talvero
