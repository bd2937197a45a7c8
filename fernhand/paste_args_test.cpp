/*
 * Checks parse_paste_args mainly through one table of argument lists, each paired with either the
 * parsed result or the exact error text. The small builders below keep a row to one line, and the
 * parameterised test adds the program path, parses, and compares field by field. A separate test
 * covers what the table cannot express, namely how the first element itself is treated and what an
 * empty list gives.
 */
#include "paste_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace talvero::fernhand {
namespace {

// One row of the table. Rows are built with ok() or fails(), so that either a result or an error
// text is set.
struct ArgsCase {
  std::vector<std::string> args;  // after the program path
  // Empty when the parse must fail; the test chooses its branch by this and reads `error` only
  // then.
  std::optional<PasteArgs> expected;
  std::string error;
};

// The arguments as a short printable name for the test list.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  std::string name;
  for (const std::string& a : c.args) {
    if (!name.empty()) name += ' ';
    // An empty argument is shown as '' so that it stays visible in the name: {"--hwnd=1", ""}
    // prints as "--hwnd=1 ''".
    if (a.empty()) name += "''";
    // Bytes outside 0x21 to 0x7E become "_", one for each byte: a space gives one, a no-break
    // space in UTF-8 gives two. Reading them as unsigned char keeps bytes from 0x80 up from
    // comparing as negative numbers.
    for (unsigned char ch : a) name += ch >= 0x21 && ch < 0x7F ? static_cast<char>(ch) : '_';
  }
  *os << (name.empty() ? "no-arguments" : name);
}

// The expected result of a run that pastes. The path comes before the method here because most
// rows leave the method at its default.
PasteArgs paste(std::int64_t hwnd, std::string path, PasteMethod method = PasteMethod::CtrlV,
                bool clipboard_only = false) {
  // The values must follow the order in which PasteArgs declares its fields, which is not the
  // order of the parameters.
  return PasteArgs{hwnd, method, clipboard_only, std::move(path)};
}

// The expected result with clipboard_only set. hwnd and method can still be given, because the
// parser stores them even though such a run needs neither.
PasteArgs clipboard_only(std::string path, std::int64_t hwnd = 0,
                         PasteMethod method = PasteMethod::CtrlV) {
  return PasteArgs{hwnd, method, true, std::move(path)};
}

ArgsCase ok(std::vector<std::string> args, PasteArgs expected) {
  return {std::move(args), std::move(expected), ""};
}

ArgsCase fails(std::vector<std::string> args, std::string error) {
  return {std::move(args), std::nullopt, std::move(error)};
}

class ParsePasteArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParsePasteArgsTest, ParsesOrFails) {
  const ArgsCase& c = GetParam();
  // The parser skips this element, so a row lists only what follows it and its indexes start at 1
  // in the parser's loop.
  std::vector<std::string> argv = {"/usr/lib/talvero/fernhand"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Result<PasteArgs, std::string> parsed = parse_paste_args(argv);
  // The assertions on ok() stop the test before a value is read from a failed result, or an error
  // from a successful one.
  if (c.expected) {
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->hwnd, c.expected->hwnd);
    EXPECT_EQ(parsed->method, c.expected->method);
    EXPECT_EQ(parsed->clipboard_only, c.expected->clipboard_only);
    EXPECT_EQ(parsed->text_file, c.expected->text_file);
  } else {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Error rows also pin how the offending value is quoted: a bad hwnd comes back exactly as typed,
// so " 5" shows two spaces after the colon, while a method comes back trimmed and lower-cased, so
// "Paste" is reported as "paste". With "a", "b", "c" the error names "b", the first path too many.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePasteArgsTest,
    testing::Values(
        // The callers' two forms, and any order.
        ok({"--hwnd=132456", "--method=ctrl+v", "/tmp/t.txt"}, paste(132456, "/tmp/t.txt")),
        ok({"--clipboard-only", "/tmp/t.txt"}, clipboard_only("/tmp/t.txt")),
        ok({"/tmp/t.txt", "--method=right-click", "--hwnd=7"},
           paste(7, "/tmp/t.txt", PasteMethod::RightClick)),
        // hwnd numbers: signs, range, and what is not a number (shown raw).
        ok({"--hwnd=+42", "f"}, paste(42, "f")), ok({"--hwnd=-42", "f"}, paste(-42, "f")),
        ok({"--hwnd=0", "f"}, paste(0, "f")),
        ok({"--hwnd=9223372036854775807", "f"}, paste(INT64_MAX, "f")),
        ok({"--hwnd=-9223372036854775808", "f"}, paste(INT64_MIN, "f")),
        ok({"--hwnd=007", "f"}, paste(7, "f")),
        fails({"--hwnd=9223372036854775808", "f"}, "invalid hwnd: 9223372036854775808"),
        fails({"--hwnd=-9223372036854775809", "f"}, "invalid hwnd: -9223372036854775809"),
        fails({"--hwnd=", "f"}, "invalid hwnd: "), fails({"--hwnd=+", "f"}, "invalid hwnd: +"),
        fails({"--hwnd=-", "f"}, "invalid hwnd: -"),
        fails({"--hwnd=+-5", "f"}, "invalid hwnd: +-5"),
        fails({"--hwnd=0x1F", "f"}, "invalid hwnd: 0x1F"),
        fails({"--hwnd= 5", "f"}, "invalid hwnd:  5"),
        fails({"--hwnd=5 ", "f"}, "invalid hwnd: 5 "),
        fails({"--hwnd=1e3", "f"}, "invalid hwnd: 1e3"),
        // Methods: Unicode white space trimmed, ASCII case folded, the rest shown folded.
        ok({"--hwnd=1", "--method=  Right-Click\t", "f"}, paste(1, "f", PasteMethod::RightClick)),
        ok({"--hwnd=1", "--method=CTRL+V", "f"}, paste(1, "f")),
        ok({"--hwnd=1", "--method=\u00a0ctrl+v\u3000\u2028", "f"}, paste(1, "f")),
        fails({"--hwnd=1", "--method=Paste", "f"}, "unsupported paste method: paste"),
        fails({"--hwnd=1", "--method=", "f"}, "unsupported paste method: "),
        fails({"--hwnd=1", "--method= \t ", "f"}, "unsupported paste method: "),
        fails({"--hwnd=1", "--method=ctrl + v", "f"}, "unsupported paste method: ctrl + v"),
        fails({"--hwnd=1", "--method=STRG+\u00c4", "f"}, "unsupported paste method: strg+\u00c4"),
        // Bytes that are not UTF-8 stop the trimming and stay.
        fails({"--hwnd=1", "--method= \xFF ctrl+v \xFE ", "f"},
              "unsupported paste method: \xFF ctrl+v \xFE"),
        // Repeated options: the later one counts; --clipboard-only twice is once.
        ok({"--hwnd=1", "--hwnd=2", "f"}, paste(2, "f")),
        ok({"--hwnd=1", "--method=right-click", "--method=ctrl+v", "f"}, paste(1, "f")),
        ok({"--clipboard-only", "--clipboard-only", "f"}, clipboard_only("f")),
        // Clipboard-only keeps hwnd and method as given; they are not used.
        ok({"--clipboard-only", "--hwnd=5", "--method=right-click", "f"},
           clipboard_only("f", 5, PasteMethod::RightClick)),
        // What looks like an option but is not one is the path.
        ok({"--hwnd=1", "--HWND=5"}, paste(1, "--HWND=5")),
        ok({"--hwnd=1", "--hwnd"}, paste(1, "--hwnd")),
        ok({"--hwnd=1", "--Method=ctrl+v"}, paste(1, "--Method=ctrl+v")),
        ok({"--hwnd=1", "--clipboard-only="}, paste(1, "--clipboard-only=")),
        ok({"--hwnd=1", "--verbose"}, paste(1, "--verbose")), ok({"--hwnd=1", ""}, paste(1, "")),
        fails({"--hwnd=1", "--hwnd", "/tmp/t.txt"}, "unexpected argument: /tmp/t.txt"),
        fails({"--hwnd=1", "a", "b", "c"}, "unexpected argument: b"),
        // Missing pieces, checked after all arguments, hwnd first.
        fails({}, "missing --hwnd"), fails({"f"}, "missing --hwnd"),
        fails({"--method=ctrl+v"}, "missing --hwnd"),
        fails({"--clipboard-only"}, "missing text file"), fails({"--hwnd=1"}, "missing text file"),
        // The first problem in argument order wins, and later arguments are not looked at.
        fails({"--hwnd=x", "a", "b"}, "invalid hwnd: x"),
        fails({"a", "b", "--hwnd=x"}, "unexpected argument: b"),
        fails({"--method=no", "--hwnd=x"}, "unsupported paste method: no"),
        fails({"--hwnd=x", "--method=no"}, "invalid hwnd: x"),
        fails({"--hwnd=x"}, "invalid hwnd: x")));

TEST(ParsePasteArgs, SkipsOnlyTheProgramPath) {
  // The option stands where the program path belongs and is skipped, so only "f" is read, as the
  // path. Without clipboard-only in effect, the missing hwnd is then the error.
  std::vector<std::string> argv = {"--clipboard-only", "f"};
  Result<PasteArgs, std::string> parsed = parse_paste_args(argv);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "missing --hwnd");
  // With no elements at all the loop from index 1 does not run, and the checks after it report the
  // failure.
  EXPECT_FALSE(parse_paste_args(std::vector<std::string>{}).ok());
}

}  // namespace
}  // namespace talvero::fernhand
