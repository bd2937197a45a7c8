/*
 * Runs DesktopPasteTargets on a fake desktop with a small window tree and a recording process
 * lookup. The tests set the foreground, cursor and process ids, then check both the answers and
 * which calls were made.
 */
#include "talvero/engine/paste/desktop_paste_targets.h"

#include <gtest/gtest.h>

#include <vector>

#include "talvero/platform/fake_paste_desktop.h"

namespace talvero::engine {
namespace {

using platform::FakePasteDesktop;
using Call = FakePasteDesktop::Call;

// Mixed separators are cut at the last one of either sort. A path without a separator is its own
// file name.
TEST(ProgramFileNameTest, ThePartAfterTheLastSlashOrBackslash) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/usr/bin/gedit", "gedit"},
      {"C:\\Program Files\\Microsoft VS Code\\Code.exe", "Code.exe"},
      {"C:\\tools/mixed\\notepad++.exe", "notepad++.exe"},
      {"bare", "bare"},
      {"/usr/bin/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(program_file_name(c.path), c.name) << c.path;
}

// A top-level window 10 with a child 11, and a top-level window 20 without children.
class DesktopPasteTargetsTest : public ::testing::Test {
 protected:
  DesktopPasteTargetsTest() {
    desktop_.add_window(10);
    desktop_.add_window(11, 10);
    desktop_.add_window(20);
  }

  FakePasteDesktop desktop_;
  std::vector<std::uint32_t> looked_up_;
  // Stands in for the process lookup and records each id it is asked for. Id 666 fails, 42 gives a
  // path that ends in a slash, and others give kate. It appends to looked_up_, which is therefore
  // declared before it.
  DesktopPasteTargets targets_{desktop_, [this](std::uint32_t pid) -> std::optional<std::string> {
                                 looked_up_.push_back(pid);
                                 if (pid == 666) return std::nullopt;
                                 return std::string(pid == 42 ? "/usr/bin/" : "/usr/bin/kate");
                               }};
};

// A child leads to its root, 11 to 10, and a top-level window to itself. With no foreground window
// there is no answer.
TEST_F(DesktopPasteTargetsTest, TheForegroundWindowsRootOrItself) {
  EXPECT_EQ(targets_.foreground_root_window(), std::nullopt);
  desktop_.set_foreground(11);
  EXPECT_EQ(targets_.foreground_root_window(), 10);
  desktop_.set_foreground(20);
  EXPECT_EQ(targets_.foreground_root_window(), 20);
  desktop_.set_foreground(77);  // unknown to GetAncestor: the window itself
  EXPECT_EQ(targets_.foreground_root_window(), 77);
}

TEST_F(DesktopPasteTargetsTest, TheWindowUnderTheCursorsRoot) {
  EXPECT_EQ(targets_.window_under_cursor(), std::nullopt);  // nothing at (0, 0)
  desktop_.set_cursor({300, 200});
  desktop_.set_window_at({300, 200}, 11);
  EXPECT_EQ(targets_.window_under_cursor(), 10);
  // The list covers both calls so far. The first found no window and stopped before GetAncestor;
  // the second went on to ask for the root.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"GetCursorPos", "WindowFromPoint", "GetCursorPos",
                                      "WindowFromPoint", "GetAncestor"}));

  // A window is still set at that point, so the nullopt comes from the failed cursor call alone.
  desktop_.fail_call(Call::kGetCursorPos, platform::kErrorAccessDenied);
  EXPECT_EQ(targets_.window_under_cursor(), std::nullopt);
}

TEST_F(DesktopPasteTargetsTest, TheOwnerIsTheFileNameOfTheWindowsProcess) {
  desktop_.set_process_id(10, 1234);
  desktop_.set_process_id(20, 666);
  desktop_.set_process_id(11, 42);
  EXPECT_EQ(targets_.owner_program_name(10), "kate");
  EXPECT_EQ(targets_.owner_program_name(20), std::nullopt);  // the lookup failed
  EXPECT_EQ(targets_.owner_program_name(11), std::nullopt);  // a path without a file name
  EXPECT_EQ(targets_.owner_program_name(30), std::nullopt);  // no such window: no lookup
  desktop_.add_window(31);
  EXPECT_EQ(targets_.owner_program_name(31), std::nullopt);  // process 0: no lookup
  // Only windows with a process id reached the lookup; 30 and 31 left no entry.
  EXPECT_EQ(looked_up_, (std::vector<std::uint32_t>{1234, 666, 42}));

  EXPECT_TRUE(targets_.is_window(11));
  EXPECT_FALSE(targets_.is_window(30));
}

}  // namespace
}  // namespace talvero::engine
