/*
 * Checks the file reader on real files in a temporary folder, and the text encoding helpers
 * directly. Accepted content must come back byte for byte, while each kind of refusal has its
 * exact error text. Those texts matter because run_paste puts them into its own error line.
 */
#include "text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paste_test_harness.h"
#include "text_encoding.h"

namespace talvero::fernhand {
namespace {

TEST(ReadTextFile, KeepsTheWholeContentUnchanged) {
  TempDir dir;
  // The length given for the third-last kind of text, "a\0b", keeps the zero byte, at which a
  // plain C string would end.
  for (std::string text : {std::string(), std::string("\xEF\xBB\xBFmit BOM\r\n"),
                           std::string("  Grüße\n\n\tzwei Zeilen  "), std::string("a\0b", 3),
                           // the edges of each sequence length
                           std::string("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                                       "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")}) {
    Result<std::string, std::string> read = read_text_file(dir.write("t.txt", text));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, text);
  }
}

TEST(ReadTextFile, RejectsInvalidUtf8) {
  TempDir dir;
  // Covers stray and missing continuation bytes, overlong forms such as C0 AF for "/", surrogates
  // such as ED A0 80 for U+D800, and values past the end of Unicode: F4 90 80 80 would decode to
  // U+110000.
  for (std::string bytes :
       {"\xFF", "ab\x80", "\xC3", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
        "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80", "ok \xE2\x82", "\xE2\x28\xA1", "\xF0\x9F\x98"}) {
    Result<std::string, std::string> read = read_text_file(dir.write("bad.txt", bytes));
    ASSERT_FALSE(read.ok()) << testing::PrintToString(bytes);
    EXPECT_EQ(read.error(), "stream did not contain valid UTF-8");
  }
}

TEST(ReadTextFile, ReportsSystemErrorsWithTheirCode) {
  TempDir dir;
  Result<std::string, std::string> missing = read_text_file((dir.path() / "nope.txt").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A folder exists and can be named like a file, so it must fail with an error of its own and not
  // read as empty text.
  Result<std::string, std::string> folder = read_text_file(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// What is not a regular file is refused at once: a FIFO would wait for a writer (or forever
// for its end), a device like /dev/zero never ends.
TEST(ReadTextFile, RefusesFifosAndDevicesWithoutWaiting) {
  TempDir dir;
  std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing does not block on Linux, even though nobody else has the
  // FIFO open.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never closes
  ASSERT_GE(writer, 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    Result<std::string, std::string> read = read_text_file(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error(), "not a regular file (os error 22)") << path;
  }
  ::close(writer);
}

TEST(ReadTextFile, RefusesAFileOverTheSizeCap) {
  TempDir dir;
  std::string path = dir.write("big.txt", "");
  // One byte over the cap, reached by extending the file without writing data. The zero bytes
  // would be valid UTF-8, so only the size can cause the refusal.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxTextBytes) + 1), 0);  // sparse
  Result<std::string, std::string> read = read_text_file(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "File too large (os error 27)");
}

TEST(PasteTextEncoding, CountsScalarsAndMakesSurrogatePairs) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("\xEF\xBB\xBF"), 1u);  // the BOM is a character of the text
  EXPECT_EQ(scalar_count("Grüße"), 5u);
  EXPECT_EQ(scalar_count("\U0001F600"), 1u);
  // The largest scalar of the two-, three- and four-byte forms, one each.
  EXPECT_EQ(scalar_count("\u07FF\uFFFF\U0010FFFF"), 3u);
  // 0x10FFFF less 0x10000 is 0xFFFFF. Its upper and lower ten bits are both 0x3FF, which gives the
  // last high and the last low surrogate.
  EXPECT_EQ(to_utf16("\U0010FFFF"), std::u16string(u"\xDBFF\xDFFF"));
  EXPECT_EQ(to_utf16("\U0001F600"), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(to_utf16("Ä\n€"), std::u16string(u"\u00C4\n\u20AC"));
  EXPECT_EQ(to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

}  // namespace
}  // namespace talvero::fernhand
