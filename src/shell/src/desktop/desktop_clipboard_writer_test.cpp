// The plain clipboard writer on a private Xvfb: what another program reads back.
#include "talvero/shell/desktop_clipboard_writer.h"

#include <gmock/gmock.h>

#include "x_test_client.h"

namespace talvero::shell {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(DesktopClipboardWriterTest, AnotherProgramReadsThePlainText) {
  shell::testing::XTestClient x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb could not be started";
  DesktopClipboardWriter writer;

  const std::string text = "Grüße 😀\nzwei";  // a character outside the BMP, a line break
  ASSERT_TRUE(writer.set_unicode_text(text).ok());
  EXPECT_EQ(x.clipboard("UTF8_STRING"), text);
  // No mark that keeps clipboard managers away: this way is the plain one.
  EXPECT_THAT(x.clipboard_targets(), Contains("UTF8_STRING"));
  EXPECT_THAT(x.clipboard_targets(), Not(Contains("x-kde-passwordManagerHint")));

  // A second text replaces the first.
  ASSERT_TRUE(writer.set_unicode_text("zweiter Text").ok());
  EXPECT_EQ(x.clipboard("UTF8_STRING"), "zweiter Text");
}

TEST(DesktopClipboardWriterTest, WithoutADisplayTheOpenFails) {
  testutil::ScopedEnv no_display("DISPLAY", std::nullopt);
  DesktopClipboardWriter writer;
  auto set = writer.set_unicode_text("Text");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "OpenClipboard failed: 1167");
}

}  // namespace
}  // namespace talvero::shell
