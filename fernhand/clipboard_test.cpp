/*
 * Runs set_clipboard_text against a fake desktop and compares what is left on its clipboard, which
 * calls were made and which sleeps were asked for. The tests set up faults on the desktop first,
 * then make one call per harness, because the fault counters and recorded sleeps belong to that
 * harness. Failures up to the storing of the text must fail the whole call, while failures in the
 * marks after it must leave the call successful.
 */
#include "clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "paste_test_harness.h"

namespace talvero::fernhand {
namespace {

using platform::FakePasteDesktop;
using Call = FakePasteDesktop::Call;
using testing::ElementsAre;

// Copies the bytes in the machine's own byte order. The division rounds down, so 5 bytes would
// give 2 units and the last byte would be ignored.
std::u16string units_of(const std::vector<std::uint8_t>& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

// Keeps the clipboard's own order, so comparing the result also checks that the text was stored
// before the marks.
std::vector<std::string> format_names(const FakePasteDesktop& desktop) {
  std::vector<std::string> names;
  for (const auto& entry : desktop.clipboard()) names.push_back(desktop.format_name(entry.format));
  return names;
}

const std::vector<std::uint8_t> kZeroDword = {0, 0, 0, 0};

TEST(SetClipboardText, StoresTerminatedUtf16AndThePrivateMarks) {
  PasteHarness h;
  ASSERT_TRUE(set_clipboard_text(h.desktop, u"Gr\u00fc\u00df \xD83D\xDE00", h.env()).ok());
  EXPECT_FALSE(h.desktop.clipboard_open());
  EXPECT_THAT(format_names(h.desktop),
              ElementsAre("CF_UNICODETEXT", "ExcludeClipboardContentFromMonitorProcessing",
                          "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"));
  const auto& text = h.desktop.clipboard()[0].bytes;
  // The text is 7 UTF-16 units: five for the letters and the space, two for the surrogate pair.
  // That makes 14 bytes, plus 2 for the terminator.
  EXPECT_EQ(text.size(), 2u * 7 + 2);
  // The explicit length of 8 keeps the final 0 in the expected string; built from the pointer
  // alone, it would stop before it.
  EXPECT_EQ(units_of(text), std::u16string(u"Gr\u00fc\u00df \xD83D\xDE00\0", 8));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(h.desktop.clipboard()[i].bytes, kZeroDword);
  EXPECT_TRUE(h.sleeps_ms.empty());
}

TEST(SetClipboardText, EmptyTextIsATwoByteBlock) {
  PasteHarness h;
  ASSERT_TRUE(set_clipboard_text(h.desktop, u"", h.env()).ok());
  EXPECT_EQ(h.desktop.clipboard_entry(platform::kCfUnicodeText)->bytes,
            (std::vector<std::uint8_t>{0, 0}));
}

TEST(SetClipboardText, RetriesOpenTwentyTimesFifteenMillisecondsApart) {
  PasteHarness h;
  h.desktop.hold_clipboard_elsewhere(19);
  ASSERT_TRUE(set_clipboard_text(h.desktop, u"x", h.env()).ok());
  // Nineteen failed attempts give nineteen waits of 15 ms, and the twentieth attempt opens the
  // clipboard without another wait.
  EXPECT_EQ(h.sleeps_ms, std::vector<int>(19, 15));

  PasteHarness busy;
  busy.desktop.hold_clipboard_elsewhere(20, 1418);
  Status<std::string> set = set_clipboard_text(busy.desktop, u"x", busy.env());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "OpenClipboard failed: 1418");
  EXPECT_EQ(busy.sleeps_ms, std::vector<int>(20, 15));  // the twentieth failure waits too
  EXPECT_TRUE(busy.desktop.clipboard().empty());
}

struct FailingCall {
  Call call;
  // Which call of this kind fails, counted from 1; 0 makes each of them fail.
  int occurrence;
  std::string error;
};

void PrintTo(const FailingCall& c, std::ostream* os) { *os << FakePasteDesktop::call_name(c.call); }

class SetClipboardFailureTest : public testing::TestWithParam<FailingCall> {};

TEST_P(SetClipboardFailureTest, NamesTheCallWithItsCodeAndClosesTheClipboard) {
  PasteHarness h;
  // The largest 32-bit code shows that the number is printed unsigned; read as a signed value it
  // would come out as -1.
  h.desktop.fail_call(GetParam().call, 4294967295u, GetParam().occurrence);
  Status<std::string> set = set_clipboard_text(h.desktop, u"text", h.env());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), GetParam().error);
  EXPECT_FALSE(h.desktop.clipboard_open());
  // The close must come last: a clipboard left open would keep other programs from opening it.
  EXPECT_EQ(h.desktop.calls().back(), "CloseClipboard");
  EXPECT_EQ(h.desktop.clipboard_entry(platform::kCfUnicodeText), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EachCall, SetClipboardFailureTest,
    testing::Values(FailingCall{Call::kEmptyClipboard, 0, "EmptyClipboard failed: 4294967295"},
                    FailingCall{Call::kGlobalAlloc, 1, "GlobalAlloc failed: 4294967295"},
                    FailingCall{Call::kGlobalLock, 1, "GlobalLock failed: 4294967295"},
                    FailingCall{Call::kSetClipboardData, 1,
                                "SetClipboardData failed: 4294967295"}));

TEST(SetClipboardText, ReadsTheCodeBeforeClosing) {
  PasteHarness h;
  h.desktop.fail_call(Call::kEmptyClipboard, 5);
  // The two codes differ so that the error shows when it was read: after the failing close it
  // would be 1418 instead of 5.
  h.desktop.fail_call(Call::kCloseClipboard, 1418);
  Status<std::string> set = set_clipboard_text(h.desktop, u"text", h.env());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "EmptyClipboard failed: 5");
}

TEST(SetClipboardText, CloseFailureIsIgnored) {
  PasteHarness h;
  h.desktop.fail_call(Call::kCloseClipboard, 5);
  EXPECT_TRUE(set_clipboard_text(h.desktop, u"text", h.env()).ok());
}

// Each way a mark can fail skips only that mark; the text and the other marks stay.
struct MarkFault {
  Call call;
  int occurrence;  // counted over the whole set: the text block takes the first alloc/lock/set
  // The formats expected to remain, in clipboard order.
  std::vector<std::string> formats;
};

void PrintTo(const MarkFault& c, std::ostream* os) {
  *os << FakePasteDesktop::call_name(c.call) << "#" << c.occurrence;
}

class MarkFailureTest : public testing::TestWithParam<MarkFault> {};

TEST_P(MarkFailureTest, SkipsTheMarkAndSucceeds) {
  PasteHarness h;
  h.desktop.fail_call(GetParam().call, 8, GetParam().occurrence);
  ASSERT_TRUE(set_clipboard_text(h.desktop, u"text", h.env()).ok());
  EXPECT_EQ(format_names(h.desktop), GetParam().formats);
  EXPECT_FALSE(h.desktop.clipboard_open());
}

const std::string kText = "CF_UNICODETEXT";
const std::string kExclude = "ExcludeClipboardContentFromMonitorProcessing";
const std::string kHistory = "CanIncludeInClipboardHistory";
const std::string kCloud = "CanUploadToCloudClipboard";

// The text uses the first allocation, lock and set, so the marks follow as 2, 3 and 4: a failing
// third allocation drops the history mark, a failing fourth lock the cloud mark. Formats are
// registered for the marks only, so there 1 is the exclude mark. A failing unlock costs nothing.
INSTANTIATE_TEST_SUITE_P(
    EachStep, MarkFailureTest,
    testing::Values(MarkFault{Call::kRegisterClipboardFormat, 1, {kText, kHistory, kCloud}},
                    MarkFault{Call::kRegisterClipboardFormat, 0, {kText}},
                    MarkFault{Call::kGlobalAlloc, 3, {kText, kExclude, kCloud}},
                    MarkFault{Call::kGlobalLock, 4, {kText, kExclude, kHistory}},
                    MarkFault{Call::kSetClipboardData, 2, {kText, kHistory, kCloud}},
                    MarkFault{Call::kGlobalUnlock, 0, {kText, kExclude, kHistory, kCloud}}));

}  // namespace
}  // namespace talvero::fernhand
