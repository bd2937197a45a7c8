/*
 * Puts text on a fake desktop's clipboard and checks what is left behind. The fake lists its
 * entries with format ids, which format_names turns into names so that the expectations read
 * plainly. Waiting goes through a callback, so the tests record the pauses or drop them and spend
 * no time sleeping.
 */
#include "talvero/platform/clipboard_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvero/platform/fake_paste_desktop.h"

namespace talvero::platform {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

std::vector<std::string> format_names(const FakePasteDesktop& desktop) {
  std::vector<std::string> names;
  for (const auto& entry : desktop.clipboard()) names.push_back(desktop.format_name(entry.format));
  return names;
}

// The sequence itself (retries, failures, marks that fail) is covered through fernhand's
// clipboard tests; here: what each kind of text leaves on the clipboard.
TEST(SetClipboardUnicodeText, PlainTextCarriesNoMarksPrivateTextAllThree) {
  std::vector<int> sleeps;
  ClipboardSleep sleep = [&](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); };

  FakePasteDesktop plain;
  // Two refused opens mean two waits: the sleeps checked below are 15 ms twice, then the open
  // succeeds.
  plain.hold_clipboard_elsewhere(2);
  ASSERT_TRUE(set_clipboard_unicode_text(plain, u"\u00c4h", ClipboardMarks::kNone, sleep).ok());
  EXPECT_THAT(format_names(plain), ElementsAre("CF_UNICODETEXT"));
  // UTF-16, low byte first, with its terminating zero: U+00C4 is C4 00, 'h' is 68 00, the end is
  // 00 00.
  EXPECT_THAT(plain.clipboard()[0].bytes, ElementsAre(0xC4, 0, 'h', 0, 0, 0));
  EXPECT_FALSE(plain.clipboard_open());
  EXPECT_THAT(sleeps, ElementsAre(15, 15));

  FakePasteDesktop marked;
  ASSERT_TRUE(set_clipboard_unicode_text(marked, u"x", ClipboardMarks::kPrivate, sleep).ok());
  std::vector<std::string> expected = {"CF_UNICODETEXT"};
  // The matcher compares in order, so the text must come first and the marks must follow in the
  // order of kPrivateMarkFormats.
  expected.insert(expected.end(), kPrivateMarkFormats.begin(), kPrivateMarkFormats.end());
  EXPECT_THAT(format_names(marked), ElementsAreArray(expected));
}

TEST(SetClipboardUnicodeText, AFailureAfterTheOpenClosesTheClipboard) {
  FakePasteDesktop desktop;
  desktop.fail_call(FakePasteDesktop::Call::kSetClipboardData, kErrorAccessDenied);
  auto set = set_clipboard_unicode_text(desktop, u"x", ClipboardMarks::kNone,
                                        [](std::chrono::milliseconds) {});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "SetClipboardData failed: 5");
  EXPECT_FALSE(desktop.clipboard_open());
}

}  // namespace
}  // namespace talvero::platform
