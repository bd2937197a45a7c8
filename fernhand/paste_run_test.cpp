/*
 * Drives run_paste from an argument list to its exit code against a fake desktop and checks what
 * the run left behind: the result line, the debug steps, the clipboard block, the input records
 * and the window in front. The fixture starts with another window in front, so an ordinary run has
 * to take the focus and give it back. Tests set up the fake first, since one run reads its state
 * step by step. The failing runs share a table whose rows name the expected error and whether the
 * text had already reached the clipboard.
 */
#include "paste_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "paste_test_harness.h"

namespace talvero::fernhand {
namespace {

using platform::FakePasteDesktop;
using testing::ElementsAre;
using testing::IsEmpty;

// kChild sits inside kTop, so a run given 78 has to act on 77 while still reporting 78. kOther
// plays the window the user is working in.
constexpr platform::Hwnd kTop = 77;
constexpr platform::Hwnd kChild = 78;
constexpr platform::Hwnd kOther = 99;

class PasteRunTest : public testing::Test {
 protected:
  // Leaves kOther in front. A test of a target that already has the focus must call
  // set_foreground(kTop) before its run.
  PasteRunTest() {
    h.desktop.add_window(kTop);
    h.desktop.add_window(kChild, kTop);
    h.desktop.add_window(kOther);
    h.desktop.set_foreground(kOther);
  }

  // Puts the program name in front, so that tests list just the options and the file.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "fernhand");
    return run_paste(args, h.desktop, h.env());
  }

  std::u16string clipboard_text() const {
    const auto* entry = h.desktop.clipboard_entry(platform::kCfUnicodeText);
    if (entry == nullptr) return u"<none>";
    std::u16string units(entry->bytes.size() / 2, u'\0');
    std::memcpy(units.data(), entry->bytes.data(), units.size() * 2);
    return units;
  }

  // The calls that are neither clipboard nor memory calls.
  std::vector<std::string> window_calls() const {
    std::vector<std::string> calls;
    for (const std::string& call : h.desktop.calls()) {
      // "Clipboard" may stand anywhere in the name, while rfind at position 0 matches "Global"
      // only as a prefix.
      if (call.find("Clipboard") == std::string::npos && call.rfind("Global", 0) != 0) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  PasteHarness h;
  TempDir dir;
};

// The byte-order mark, the umlaut, the emoji and both line-end characters count as one each, which
// makes 16 scalars. In UTF-16 the emoji takes two units and the terminator one more, hence the 18
// units on the clipboard.
TEST_F(PasteRunTest, PasteRunPastesAndReportsTheGivenHandle) {
  std::string file = dir.write("t.txt", "\xEF\xBB\xBFHallo W\xC3\xB6rld \xF0\x9F\x8E\x89\r\n");
  h.debug = true;
  // Recorded by the hook while the input is sent. After the run it would be too late, because the
  // focus has gone back to kOther by then.
  platform::Hwnd in_front_at_send = 0;
  h.desktop.on_call = [&](FakePasteDesktop::Call call) {
    if (call == FakePasteDesktop::Call::kSendInput) in_front_at_send = h.desktop.foreground();
  };
  EXPECT_EQ(run({"--hwnd=78", "--method=ctrl+v", file}), 0);
  EXPECT_EQ(h.out.str(), "paste: ok hwnd=78 chars=16 method=CtrlV\n");
  EXPECT_THAT(h.err_lines(),
              ElementsAre("read_text:start", "clipboard:start", "activate:start",
                          "activate:is_window_ok", "activate:set_foreground", "activate:sleep",
                          "sendinput:start", "activate:return_focus", "done"));
  EXPECT_EQ(clipboard_text(), std::u16string(u"\uFEFFHallo W\u00f6rld \xD83C\xDF89\r\n\0", 18));
  EXPECT_EQ(in_front_at_send, kTop);
  // Two keys, each with a record for down and one for up.
  EXPECT_EQ(h.desktop.sent_inputs().size(), 4u);
  // The window the user was in gets the focus back.
  EXPECT_EQ(h.desktop.foreground(), kOther);
}

// Where input can follow a focus change (Windows), the focus stays with the target.
TEST_F(PasteRunTest, TheFocusStaysWhereTheInputCouldFollowIt) {
  // run_paste now skips return_focus, so the target is still in front when the run ends.
  h.desktop.set_input_stays(false);
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "Text")}), 0);
  EXPECT_EQ(h.desktop.foreground(), kTop);
  EXPECT_EQ(h.desktop.sent_inputs().size(), 4u);
}

// The keys went out, but the record of their delivery shows that they did not reach the
// target's program: no success is reported, and the focus goes back all the same.
TEST_F(PasteRunTest, KeysThatMissedTheTargetFailTheRun) {
  struct Case {
    platform::KeyDelivery delivery;
    int code;
    std::string error;
  };
  for (const Case& c :
       {Case{platform::KeyDelivery::kElsewhere, kExitKeyboardHeld,
             "paste keys went to another client"},
        Case{platform::KeyDelivery::kNowhere, 1, "paste keys did not reach the target"}}) {
    SCOPED_TRACE(c.error);
    // A new harness for each case, since the streams and the sent records add up over runs and the
    // checks below expect those of a single run.
    PasteHarness fresh;
    fresh.desktop.add_window(kTop);
    fresh.desktop.add_window(kOther);
    fresh.desktop.set_foreground(kOther);
    fresh.desktop.deliver_keys(c.delivery);
    std::vector<std::string> args = {"fernhand", "--hwnd=77", dir.write("t.txt", "Text")};
    EXPECT_EQ(run_paste(args, fresh.desktop, fresh.env()), c.code);
    EXPECT_EQ(fresh.out.str(), "");
    EXPECT_EQ(fresh.err.str(), "paste: error: " + c.error + "\n");
    // All four records went out, so the failure comes from the delivery report and not from the
    // sending.
    EXPECT_EQ(fresh.desktop.sent_inputs().size(), 4u);
    EXPECT_EQ(fresh.desktop.foreground(), kOther);
  }
}

// With the target in front there is no focus change to wait for and no earlier window to return
// to: the debug lines show neither a sleep nor a return_focus step.
TEST_F(PasteRunTest, TargetAlreadyInFrontIsPastedWithoutWaiting) {
  h.desktop.set_foreground(kTop);
  h.debug = true;
  EXPECT_EQ(run({"--hwnd=77", "--method=right-click", dir.write("t.txt", "x")}), 0);
  EXPECT_EQ(h.out.str(), "paste: ok hwnd=77 chars=1 method=RightClick\n");
  EXPECT_THAT(h.err_lines(), ElementsAre("read_text:start", "clipboard:start", "activate:start",
                                         "activate:is_window_ok", "activate:already_foreground",
                                         "sendinput:start", "done"));
  EXPECT_THAT(h.sleeps_ms, IsEmpty());
}

// The option wins over a handle and a method given with it. One scalar above U+FFFF counts as a
// single character but fills two units, so the block has 3 with its terminator.
TEST_F(PasteRunTest, ClipboardOnlyLeavesWindowsAlone) {
  h.debug = true;
  std::string file = dir.write("t.txt", "\xF0\x9F\x98\x80");
  EXPECT_EQ(run({"--hwnd=77", "--clipboard-only", "--method=right-click", file}), 0);
  EXPECT_EQ(h.out.str(), "paste: clipboard-only chars=1\n");
  EXPECT_THAT(h.err_lines(), ElementsAre("read_text:start", "clipboard:start", "done"));
  EXPECT_EQ(clipboard_text(), std::u16string(u"\xD83D\xDE00\0", 3));
  // run_paste also skips the window class lookup in this mode, as no keys have to be chosen.
  EXPECT_THAT(window_calls(), IsEmpty());
  EXPECT_EQ(h.desktop.foreground(), kOther);
}

// An empty file is no error: the clipboard gets a block with nothing but the terminator, which
// replaces the old content, and the keys are sent as usual.
TEST_F(PasteRunTest, EmptyTextIsPastedToo) {
  EXPECT_EQ(run({"--hwnd=77", dir.write("empty.txt", "")}), 0);
  EXPECT_EQ(h.out.str(), "paste: ok hwnd=77 chars=0 method=CtrlV\n");
  EXPECT_EQ(clipboard_text(), std::u16string(u"\0", 1));
  EXPECT_EQ(h.desktop.sent_inputs().size(), 4u);
}

// The class name is set on kTop while the run is given kChild, so the right keys come out only if
// the class is read from the top-level window. Six records mean a combination of three keys, four
// mean two.
TEST_F(PasteRunTest, ATerminalTargetGetsItsOwnPasteKeysAndXtermThePrimarySelectionToo) {
  struct Case {
    const char* class_name;
    std::size_t records;  // keys down and up
    bool primary;
  };
  for (const Case& c :
       {Case{"Firefox", 4, false}, Case{"Gnome-terminal", 6, false}, Case{"XTerm", 4, true}}) {
    PasteHarness fresh;
    fresh.desktop.add_window(kTop);
    fresh.desktop.add_window(kChild, kTop);
    fresh.desktop.set_class_name(kTop, c.class_name);
    // Gives Insert a scan code the check below can recognise among the sent records.
    fresh.desktop.set_scan_code(platform::kVkInsert, 0x6E);
    std::vector<std::string> args = {"fernhand", "--hwnd=78", dir.write("t.txt", "echo hi")};
    ASSERT_EQ(run_paste(args, fresh.desktop, fresh.env()), 0) << c.class_name;
    EXPECT_EQ(fresh.out.str(), "paste: ok hwnd=78 chars=7 method=CtrlV\n");
    const auto& sent = fresh.desktop.sent_inputs();
    ASSERT_EQ(sent.size(), c.records) << c.class_name;
    // Index 1 is the second key going down. In Shift+Insert that is Insert itself, as the modifier
    // has to be down first.
    const bool insert = sent[1].ki.scan == 0x6E;
    EXPECT_EQ(insert, c.primary) << c.class_name;
    // PRIMARY shows up as one more entry in the same clipboard list, known by its format name, so
    // the whole list is searched.
    bool primary_offered = false;
    for (const auto& entry : fresh.desktop.clipboard()) {
      primary_offered |=
          fresh.desktop.format_name(entry.format) == platform::kPrimarySelectionFormat;
    }
    EXPECT_EQ(primary_offered, c.primary) << c.class_name;
  }
}

TEST_F(PasteRunTest, WithoutDebugOnlyTheResultLineIsWritten) {
  EXPECT_EQ(run({"--clipboard-only", dir.write("t.txt", "abc")}), 0);
  EXPECT_EQ(h.out.str(), "paste: clipboard-only chars=3\n");
  EXPECT_EQ(h.err.str(), "");
}

// The switch is asked again for each debug line. It goes on when the clipboard is opened, after
// the first two steps were passed in silence, and off inside SetForegroundWindow, whose own line
// was written just before. The steps after that stay silent again.
TEST_F(PasteRunTest, DebugIsLookedUpAtEveryStep) {
  h.desktop.on_call = [this](FakePasteDesktop::Call call) {
    if (call == FakePasteDesktop::Call::kOpenClipboard) h.debug = true;
    if (call == FakePasteDesktop::Call::kSetForegroundWindow) h.debug = false;
  };
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "x")}), 0);
  EXPECT_THAT(h.err_lines(),
              ElementsAre("activate:start", "activate:is_window_ok", "activate:set_foreground"));
}

// Each failing run: one error line, nothing on stdout, exit 1, and where the clipboard step has
// passed the text stays on the clipboard.
struct FailingRun {
  std::string name;
  std::vector<std::string> args;  // "{file}" stands for a valid text file
  // May be null for a row that needs no special desktop state.
  std::function<void(PasteHarness&)> arrange;
  std::string error;
  // False when the run ends before the clipboard is set, true when it fails in a later step.
  bool text_stays;
};

// GoogleTest prints the row by its name instead of dumping the bytes of the struct.
void PrintTo(const FailingRun& c, std::ostream* os) { *os << c.name; }

class FailingRunTest : public PasteRunTest, public testing::WithParamInterface<FailingRun> {};

TEST_P(FailingRunTest, WritesOneErrorLineAndExitsOne) {
  const FailingRun& c = GetParam();
  std::string file = dir.write("t.txt", "Text");
  std::vector<std::string> args = c.args;
  // The rows are built before a fixture and its folder exist, so they carry placeholders that
  // become real paths here. The bytes for "{bad}" are a two-byte lead followed by "(", which is no
  // continuation byte, and "missing.txt" is not created.
  for (std::string& a : args) {
    if (a == "{file}") a = file;
    if (a == "{bad}") a = dir.write("bad.txt", "\xC3\x28");
    if (a == "{missing}") a = (dir.path() / "missing.txt").string();
  }
  if (c.arrange) c.arrange(h);
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "paste: error: " + c.error + "\n");
  EXPECT_EQ(clipboard_text(), c.text_stays ? std::u16string(u"Text\0", 5) : u"<none>");
  EXPECT_THAT(h.desktop.sent_inputs(), IsEmpty());
}

// The rows follow the order of the steps in a run. "0x10" is refused while parsing, so the
// clipboard is untouched, whereas 0 and -3 parse as numbers and are refused only at the
// activation, when the text is already set. The last row shows that the error names the handle
// given, 78, and not its top-level window. GoogleTest needs the row names to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingRunTest,
    testing::Values(
        FailingRun{"BadArgument", {"--hwnd=0x10", "{file}"}, nullptr, "invalid hwnd: 0x10", false},
        FailingRun{"NoArguments", {}, nullptr, "missing --hwnd", false},
        FailingRun{"MissingFile",
                   {"--clipboard-only", "{missing}"},
                   nullptr,
                   "read text file failed: No such file or directory (os error 2)",
                   false},
        FailingRun{"InvalidUtf8",
                   {"--hwnd=77", "{bad}"},
                   nullptr,
                   "read text file failed: stream did not contain valid UTF-8",
                   false},
        FailingRun{"ClipboardHeld",
                   {"--hwnd=77", "{file}"},
                   [](PasteHarness& h) { h.desktop.hold_clipboard_elsewhere(20); },
                   "OpenClipboard failed: 5",
                   false},
        FailingRun{"ZeroHandle", {"--hwnd=0", "{file}"}, nullptr, "invalid target hwnd: 0", true},
        FailingRun{"NoWindow", {"--hwnd=-3", "{file}"}, nullptr, "invalid target hwnd: -3", true},
        FailingRun{"RefusedActivation",
                   {"--hwnd=78", "{file}"},
                   [](PasteHarness& h) { h.desktop.refuse_set_foreground(0); },
                   "target window not in front: 78",
                   true}),
    [](const testing::TestParamInfo<FailingRun>& info) { return info.param.name; });

// The fake takes 3 of the 4 records and reports error 5. A partly sent combination counts as a
// failure, and its text stays available for a paste by hand.
TEST_F(PasteRunTest, ShortSendInputFailsAndKeepsTheText) {
  h.desktop.short_send_input(3, 5);
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "Text")}), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "paste: error: SendInput sent 3/4 err=5\n");
  EXPECT_EQ(clipboard_text(), std::u16string(u"Text\0", 5));
}

TEST_F(PasteRunTest, AKeyboardGrabThatEndsSoonIsWaitedOut) {
  h.desktop.set_foreground(kTop);
  // The grab ends after three waits. As the target is already in front, the activation adds no
  // sleep of its own to the list.
  h.desktop.hold_keyboard_elsewhere(3);
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "Text")}), 0);
  EXPECT_EQ(h.out.str(), "paste: ok hwnd=77 chars=4 method=CtrlV\n");
  EXPECT_THAT(h.sleeps_ms, ElementsAre(25, 25, 25));
  EXPECT_EQ(h.desktop.sent_inputs().size(), 4u);
}

// A program that grabs the keyboard while focused (a VM console) takes its paste keys.
TEST_F(PasteRunTest, AKeyboardHeldByTheTargetsOwnProgramIsPastedAtOnce) {
  h.desktop.set_foreground(kTop);
  // The grab lasts through the whole run, but its holder is the target window, so there is no wait
  // at all.
  h.desktop.hold_keyboard_elsewhere(-1, 77);
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "Text")}), 0);
  EXPECT_EQ(h.out.str(), "paste: ok hwnd=77 chars=4 method=CtrlV\n");
  EXPECT_THAT(h.sleeps_ms, IsEmpty());
  EXPECT_EQ(h.desktop.sent_inputs().size(), 4u);
}

TEST_F(PasteRunTest, AKeyboardHeldElsewhereFailsWithItsOwnCodeAndKeepsTheText) {
  h.desktop.set_foreground(kTop);
  h.desktop.hold_keyboard_elsewhere(-1, 90);  // another program's window
  EXPECT_EQ(run({"--hwnd=77", dir.write("t.txt", "Text")}), kExitKeyboardHeld);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "paste: error: keyboard held by another client\n");
  // The wait gives up before the keys are sent, so the program holding the keyboard receives none
  // of them.
  EXPECT_THAT(h.desktop.sent_inputs(), IsEmpty());
  EXPECT_EQ(clipboard_text(), std::u16string(u"Text\0", 5));
  // About a second of waiting, then no more.
  EXPECT_EQ(h.sleeps_ms, std::vector<int>(40, 25));
}

// The grab does not end here either. The click path skips the keyboard wait, so the run still
// succeeds with two records, button down and button up.
TEST_F(PasteRunTest, ARightClickDoesNotAskForTheKeyboard) {
  h.desktop.set_foreground(kTop);
  h.desktop.hold_keyboard_elsewhere(-1);
  EXPECT_EQ(run({"--hwnd=77", "--method=right-click", dir.write("t.txt", "x")}), 0);
  EXPECT_EQ(h.desktop.sent_inputs().size(), 2u);
}

}  // namespace
}  // namespace talvero::fernhand
