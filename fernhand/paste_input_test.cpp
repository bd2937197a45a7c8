/*
 * Checks the exact records that the paste functions hand to a fake desktop, and the chord chosen
 * for a window class. Each test sets scan codes or a short send on the desktop, calls one of the
 * senders, and then reads back the recorded inputs or the error text. The expected flags are
 * written as plain numbers, so a changed platform constant would show up as a failure.
 */
#include "paste_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/platform/fake_paste_desktop.h"

namespace talvero::fernhand {
namespace {

using platform::InputRecord;
using platform::InputType;
using testing::ElementsAre;

// Only passed along as the target; no expectation in these tests depends on its value.
constexpr platform::Hwnd kTarget = 7;

// Builds an expected record the same way as the code under test, leaving the untouched fields at
// their defaults so that whole records can be compared.
InputRecord key(std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = InputType::kKeyboard;
  r.ki.scan = scan;
  r.ki.flags = flags;
  return r;
}

InputRecord mouse(std::uint32_t flags) {
  InputRecord r;
  r.type = InputType::kMouse;
  r.mi.flags = flags;
  return r;
}

// What the desktop maps Ctrl and V to, and the codes that must then be sent. The mapped values are
// 32 bits wide so that a row can hold bits above the 16 that are kept.
struct ScanCase {
  std::uint32_t ctrl_mapped;
  std::uint32_t v_mapped;
  std::uint16_t ctrl_sent;
  std::uint16_t v_sent;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << "ctrl=" << c.ctrl_mapped << ",v=" << c.v_mapped;
}

class CtrlVScanCodeTest : public testing::TestWithParam<ScanCase> {};

TEST_P(CtrlVScanCodeTest, SendsFourScanCodeRecords) {
  platform::FakePasteDesktop desktop;
  desktop.set_scan_code(platform::kVkControl, GetParam().ctrl_mapped);
  desktop.set_scan_code(platform::kVkV, GetParam().v_mapped);
  ASSERT_TRUE(send_paste_keys(desktop, PasteKeys::kCtrlV, kTarget).ok());
  std::uint16_t ctrl = GetParam().ctrl_sent;
  std::uint16_t v = GetParam().v_sent;
  // 0x8 marks a record as a scan code, and 0xA is that flag together with 0x2 for key up. Ctrl
  // encloses V: pressed first, released last.
  EXPECT_THAT(desktop.sent_inputs(),
              ElementsAre(key(ctrl, 0x8), key(v, 0x8), key(v, 0xA), key(ctrl, 0xA)));
}

// The usual map; no mapping; lower codes raised; higher codes kept; only 16 bits counted.
INSTANTIATE_TEST_SUITE_P(RaisedToTheUsualCodes, CtrlVScanCodeTest,
                         testing::Values(ScanCase{0x1D, 0x2F, 0x1D, 0x2F},
                                         ScanCase{0, 0, 0x1D, 0x2F},
                                         ScanCase{0x05, 0x10, 0x1D, 0x2F},
                                         ScanCase{0x61, 0x40, 0x61, 0x40},
                                         ScanCase{0x10005, 0x10061, 0x1D, 0x61}));

// The mixed-case names check the ASCII folding. The last two rows check the fallback: an empty
// class, and a name that merely begins with a known one.
TEST(PasteKeysForClass, TerminalsTakeTheirOwnKeysAndEveryOtherClassCtrlV) {
  const std::pair<const char*, PasteKeys> cases[] = {
      {"XTerm", PasteKeys::kShiftInsert},
      {"UXTerm", PasteKeys::kShiftInsert},
      {"Gnome-terminal", PasteKeys::kCtrlShiftV},
      {"konsole", PasteKeys::kCtrlShiftV},
      {"URxvt", PasteKeys::kCtrlShiftV},
      {"Alacritty", PasteKeys::kCtrlShiftV},
      {"kitty", PasteKeys::kCtrlShiftV},
      {"Xfce4-terminal", PasteKeys::kCtrlShiftV},
      {"firefox", PasteKeys::kCtrlV},
      {"Gedit", PasteKeys::kCtrlV},
      {"", PasteKeys::kCtrlV},
      {"xterm-like", PasteKeys::kCtrlV},
  };
  for (const auto& [class_name, keys] : cases) {
    // Printing the class name tells which row failed, since all rows share this one expectation.
    EXPECT_EQ(paste_keys_for_class(class_name), keys) << class_name;
  }
}

TEST(SendPasteKeys, PressesTheChordInOrderAndReleasesItInReverse) {
  platform::FakePasteDesktop desktop;
  desktop.set_scan_code(platform::kVkControl, 0x1D);
  desktop.set_scan_code(platform::kVkShift, 0x2A);
  desktop.set_scan_code(platform::kVkV, 0x2F);
  desktop.set_scan_code(platform::kVkInsert, 0x6E);  // an evdev keymap's Insert is above 0x52
  ASSERT_TRUE(send_paste_keys(desktop, PasteKeys::kCtrlShiftV, kTarget).ok());
  EXPECT_THAT(desktop.sent_inputs(), ElementsAre(key(0x1D, 0x8), key(0x2A, 0x8), key(0x2F, 0x8),
                                                 key(0x2F, 0xA), key(0x2A, 0xA), key(0x1D, 0xA)));

  // With no scan codes set on this desktop, the chord must come out with the usual codes 0x2A and
  // 0x52.
  platform::FakePasteDesktop unmapped;
  ASSERT_TRUE(send_paste_keys(unmapped, PasteKeys::kShiftInsert, kTarget).ok());
  EXPECT_THAT(unmapped.sent_inputs(),
              ElementsAre(key(0x2A, 0x8), key(0x52, 0x8), key(0x52, 0xA), key(0x2A, 0xA)));
  ASSERT_TRUE(send_paste_keys(desktop, PasteKeys::kShiftInsert, kTarget).ok());
  // This desktop still holds the six records of the first chord, so only the last four belong to
  // Shift+Insert. Insert keeps its mapped 0x6E, which is above the least value 0x52.
  EXPECT_THAT(std::vector(desktop.sent_inputs().end() - 4, desktop.sent_inputs().end()),
              ElementsAre(key(0x2A, 0x8), key(0x6E, 0x8), key(0x6E, 0xA), key(0x2A, 0xA)));
}

TEST(SendRightClick, SendsDownAndUpWithoutMove) {
  platform::FakePasteDesktop desktop;
  ASSERT_TRUE(send_right_click(desktop).ok());
  // 0x8 is the right button going down and 0x10 the same button going up. In a mouse record 0x8
  // has nothing to do with the scan-code flag of the same value.
  EXPECT_THAT(desktop.sent_inputs(), ElementsAre(mouse(0x8), mouse(0x10)));
}

TEST(PasteSendInput, ShortInsertionFailsWithCountsAndCode) {
  platform::FakePasteDesktop desktop;
  // The desktop reports two of the four Ctrl+V records as sent, so the error must show both counts
  // and the code set here.
  desktop.short_send_input(2, 87);
  auto sent = send_paste_keys(desktop, PasteKeys::kCtrlV, kTarget);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "SendInput sent 2/4 err=87");

  platform::FakePasteDesktop blocked;
  // A send that inserts nothing takes the same path, here with the two records of a click.
  blocked.short_send_input(0, 5);
  Status<std::string> click = send_right_click(blocked);
  ASSERT_FALSE(click.ok());
  EXPECT_EQ(click.error(), "SendInput sent 0/2 err=5");
}

}  // namespace
}  // namespace talvero::fernhand
