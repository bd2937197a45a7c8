/*
 * Tests the paste road from the choice of windows to the report, the log lines and the removal of
 * the text file. The fixture joins a fake desktop, a scripted process spawner and a fake clock in
 * one environment; a test sets up windows and runs, calls paste, and then compares the report, the
 * captured stderr, the session log and the recorded commands. Times come from the fake clock and
 * are therefore exact. The last test swaps the fakes for a real shell script, the system spawner
 * and the system clock, to see the text arrive byte for byte.
 */
#include "talvero/engine/paste/paste_road.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "learning/learning_test_env.h"
#include "talvero/common/testing.h"
#include "talvero/engine/temp_file.h"
#include "talvero/platform/fake_process_spawner.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A desktop that answers from plain fields, which a test may change between two pastes. It counts
// only the two questions for candidates, so a test can prove that the road never began to look for
// a target.
class FakeTargets : public PasteTargets {
 public:
  std::optional<Hwnd> foreground;
  std::optional<Hwnd> under_cursor;
  std::set<Hwnd> windows;
  std::map<Hwnd, std::string> owners;
  int lookups = 0;  // foreground and cursor questions

  std::optional<Hwnd> foreground_root_window() override {
    ++lookups;
    return foreground;
  }
  std::optional<Hwnd> window_under_cursor() override {
    ++lookups;
    return under_cursor;
  }
  bool is_window(Hwnd window) override { return windows.count(window) > 0; }
  std::optional<std::string> owner_program_name(Hwnd window) override {
    auto it = owners.find(window);
    // A window without an entry has an unknown owner, which is different from not being a window:
    // that is decided by the windows set alone.
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
};

TEST(PasteCandidatesTest, InOrderWithoutOwnZeroOrRepeatedWindows) {
  struct Case {
    const char* what;
    std::optional<Hwnd> press, foreground, cursor;
    std::vector<Hwnd> own;
    std::vector<Hwnd> expected;
  };
  // The columns are press target, foreground, cursor, own windows and expected result. In the
  // third row 50 is the program's own window and is dropped, while 1 and 3 keep their order.
  const Case cases[] = {
      {"three different windows", 1, 2, 3, {}, {1, 2, 3}},
      {"the same window three times", 7, 7, 7, {}, {7}},
      {"own foreground window", 1, 50, 3, {50, 51}, {1, 3}},
      {"no press target, own window under the cursor", std::nullopt, 2, 51, {50, 51}, {2}},
      {"handle 0 and nothing under the cursor", 0, 2, std::nullopt, {}, {2}},
      {"negative handles are windows too", -4, 2, -4, {}, {-4, 2}},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    FakeTargets targets;
    targets.foreground = c.foreground;
    targets.under_cursor = c.cursor;
    EXPECT_EQ(paste_candidates(c.press, targets, c.own), c.expected) << c.what;
  }
}

// The road on a fake desktop and a scripted fernhand, with a private temporary folder (so that
// a left-over text file shows) and the session log on a fake clock.
class PasteRoadTest : public ::testing::Test {
 protected:
  // The three windows exist from the start, but foreground and cursor are empty, so a test that
  // sets neither has only its press target as a candidate.
  PasteRoadTest() : tmp_env_("TMPDIR", tmp_.path().string()) { targets_.windows = {101, 202, 303}; }

  PasteReport paste(std::string_view text, std::optional<Hwnd> press_target,
                    std::vector<Hwnd> own = {}) {
    ::testing::internal::CaptureStderr();
    // The capture wraps just this call, so stderr_ holds the lines of the latest paste alone.
    PasteReport report = paste_into_target(text, press_target, own, env_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return report;
  }
  std::vector<std::string> fernhand_args() const {
    std::vector<std::string> hwnds;
    // The first argument names the window, so the list shows which candidates reached fernhand and
    // in what order.
    for (const auto& record : spawner_.records()) hwnds.push_back(record.command.args.at(0));
    return hwnds;
  }
  bool temp_folder_empty() const { return testing::temp_files_below(tmp_.path()).empty(); }

  testing::DataRoot root_;
  // Must stay above tmp_env_, which is built from its path.
  testutil::TempDir tmp_;
  testutil::ScopedEnv tmp_env_;
  FakeTargets targets_;
  platform::FakeProcessSpawner spawner_;
  FakeClock clock_;
  // Declared after the fakes it is built from. It refers to them and does not copy them, so
  // changes a test makes to targets_ or spawner_ take effect in the next paste.
  PasteRoadEnv env_{targets_, spawner_, clock_,
                    [] { return Result<fs::path, PasteError>(fs::path("/opt/talvero/fernhand")); }};
  std::string stderr_;
};

TEST_F(PasteRoadTest, TheSameWindowThreeTimesIsOneAttemptCountingCharacters) {
  targets_.foreground = 101;
  targets_.under_cursor = 101;
  targets_.owners[101] = "gedit";
  // The output has leading spaces and a CRLF on purpose: the stderr line expected below ends in
  // the trimmed text and a single line feed.
  spawner_.push_run(
      {.std_out = "  paste: ok hwnd=101 chars=12 method=CtrlV\r\n", .polls_before_exit = 2});
  const std::string text = "ÄÖÜäöüßéèêàç";  // 12 characters, 24 bytes

  PasteReport report = paste(text, 101);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.window, 101);
  EXPECT_EQ(report.detail, "eingefuegt in gedit (12 Zeichen, ctrl+v)");
  EXPECT_EQ(report.paste_ms, 60u);  // two polls 30 ms apart
  EXPECT_EQ(stderr_,
            "[runtime] paste OK hwnd=101 app=gedit method=ctrl+v chars=12 "
            "detail=paste: ok hwnd=101 chars=12 method=CtrlV\n");
  EXPECT_THAT(root_.log(), HasSubstr("[paste] eingefuegt in gedit (12 Zeichen, ctrl+v)\n"));

  const auto records = spawner_.records();
  // Press target, foreground and cursor all name 101, which must lead to one process and not
  // three.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command.program, "/opt/talvero/fernhand");
  const auto& args = records[0].command.args;
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--hwnd=101");
  EXPECT_EQ(args[1], "--method=ctrl+v");
  EXPECT_EQ(fs::path(args[2]).parent_path(), claim_temp_folder()->folder);
  EXPECT_TRUE(std::regex_match(fs::path(args[2]).filename().string(),
                               std::regex("talvero-paste-[A-Za-z0-9]{6}\\.txt")));
  // The folder is private to this test, so an empty one proves that the text file was removed.
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(PasteRoadTest, AnUnknownOwnerIsNamedSoAndNegativeHandlesAreSigned) {
  // Handles are signed: -8 has to count as a window and keep its sign in the argument and the log.
  targets_.windows.insert(-8);
  spawner_.push_run({.std_out = "paste: ok hwnd=-8 chars=2 method=CtrlV\n"});
  PasteReport report = paste("ok", -8);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.detail, "eingefuegt in unbekannte Anwendung (2 Zeichen, ctrl+v)");
  EXPECT_THAT(stderr_, HasSubstr("paste OK hwnd=-8 app=unbekannt method=ctrl+v chars=2 "));
  EXPECT_THAT(fernhand_args(), ElementsAre("--hwnd=-8"));
}

TEST_F(PasteRoadTest, EachFailedCandidateHandsOnToTheNext) {
  targets_.foreground = 202;
  targets_.under_cursor = 303;
  targets_.windows.erase(101);  // closed since the press
  targets_.owners[303] = "kate";
  // Window 101 is no longer in the set and is skipped without a process, so this first run goes to
  // 202 and the next one to 303.
  spawner_.push_run(
      {.status = {1, std::nullopt}, .std_err = "paste: error: SetForegroundWindow failed: 5\n"});
  spawner_.push_run({.std_out = "paste: ok hwnd=303 chars=4 method=CtrlV\n"});

  PasteReport report = paste("Text", 101);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.window, 303);
  EXPECT_EQ(report.detail, "eingefuegt in kate (4 Zeichen, ctrl+v)");
  EXPECT_THAT(fernhand_args(), ElementsAre("--hwnd=202", "--hwnd=303"));
}

TEST_F(PasteRoadTest, AKeyboardHeldByAnotherClientEndsTheRoadAtItsFirstCandidate) {
  targets_.foreground = 202;
  targets_.under_cursor = 303;
  spawner_.push_run({.status = {kPasteHelperKeyboardHeld, std::nullopt},
                     .std_err = "paste: error: keyboard held by another client\n"});
  // Must stay unused. If the road went on to 202 after the held keyboard, this run would let the
  // paste succeed and the check on report.ok would fail.
  spawner_.push_run({.std_out = "paste: ok hwnd=202 chars=4 method=CtrlV\n"});

  PasteReport report = paste("Text", 101);
  EXPECT_FALSE(report.ok);
  // Two codes appear: -1 for the road as a whole and exit=2 from the run against 101.
  EXPECT_EQ(report.detail,
            "fernhand exited -1: 101: exit=2 paste: error: keyboard held by another client");
  EXPECT_THAT(fernhand_args(), ElementsAre("--hwnd=101"));
  EXPECT_THAT(stderr_, HasSubstr("[runtime] paste FAIL: fernhand exited -1: 101: exit=2 "));
}

TEST_F(PasteRoadTest, WhenEveryCandidateFailsTheLastDetailIsReported) {
  struct Case {
    const char* what;
    std::optional<Hwnd> press;
    std::vector<platform::FakeRun> runs;
    std::string detail;
    std::uint64_t paste_ms;
  };
  // Foreground and cursor are unset here, so each row has one candidate and its detail is also the
  // last one. 404 is not among the windows and gets no run; the hang takes the full 3 s, hence
  // 3000 ms.
  const Case cases[] = {
      {"closed press target only: no process", 404, {}, "404: not a window", 0},
      {"fernhand exits 1",
       202,
       {{.status = {1, std::nullopt}, .std_err = "paste: error: GetAncestor failed\n"}},
       "202: exit=1 paste: error: GetAncestor failed",
       0},
      {"fernhand cannot start",
       202,
       {{.spawn_error = platform::ProcessError{"Permission denied", EACCES}}},
       "202: fernhand spawn: Permission denied",
       0},
      {"fernhand hangs", 303, {{.runs_until_killed = true}}, "303: timed out after 3s", 3000},
  };
  for (const Case& c : cases) {
    // A fresh spawner for each row keeps the record count to that row. The clock is shared, which
    // does no harm because paste_ms is a difference.
    platform::FakeProcessSpawner spawner;
    for (const auto& run : c.runs) spawner.push_run(run);
    PasteRoadEnv env{targets_, spawner, clock_, env_.locate_helper};
    ::testing::internal::CaptureStderr();
    PasteReport report = paste_into_target("Text", c.press, {}, env);
    std::string err = ::testing::internal::GetCapturedStderr();

    const std::string text = "fernhand exited -1: " + c.detail;
    EXPECT_FALSE(report.ok) << c.what;
    EXPECT_EQ(report.window, std::nullopt) << c.what;
    EXPECT_EQ(report.detail, text) << c.what;
    EXPECT_EQ(report.paste_ms, c.paste_ms) << c.what;
    // The runs double as the expected number of processes, which is zero for the closed window.
    EXPECT_EQ(spawner.records().size(), c.runs.size()) << c.what;
    // Only the row with the hang has a paste time above 0, so that value also tells whether the
    // extra stderr line and the kill are expected.
    std::string hung =
        c.paste_ms > 0 ? "[paste] fernhand hung against hwnd=303, killed after 3s\n" : "";
    EXPECT_EQ(err, hung + "[runtime] paste FAIL: " + text + "\n") << c.what;
    EXPECT_THAT(root_.log(), HasSubstr("[paste] fehlgeschlagen: " + text + "\n")) << c.what;
    if (c.paste_ms > 0) {
      EXPECT_TRUE(spawner.records()[0].killed);
    }
    EXPECT_TRUE(temp_folder_empty()) << c.what;
  }
}

TEST_F(PasteRoadTest, FailuresBeforeAnyAttemptStartNoProcess) {
  targets_.foreground = 50;  // the program's own
  // The only window on offer is also listed as the program's own, which leaves no candidate.
  PasteReport no_target = paste("Text", std::nullopt, {50});
  EXPECT_FALSE(no_target.ok);
  EXPECT_EQ(no_target.detail, "no candidate target window");
  EXPECT_EQ(stderr_, "[runtime] paste FAIL: no candidate target window\n");

  env_.locate_helper = [] {
    return locate_paste_helper(fs::path("/nonexistent/program"), "/nonexistent/dev");
  };
  // The paste before this one asked for the foreground and the cursor, so the count starts again
  // at 0.
  targets_.lookups = 0;
  PasteReport missing = paste("Text", 101);
  EXPECT_EQ(missing.detail,
            "fernhand helper not found (tried [\"/nonexistent/program/fernhand\", "
            "\"/nonexistent/program/fernhand-x86_64-unknown-linux-gnu\", "
            "\"/nonexistent/dev/binaries/fernhand-x86_64-unknown-linux-gnu\"])");
  EXPECT_EQ(targets_.lookups, 0);  // nothing else is tried
  EXPECT_THAT(root_.log(), HasSubstr("[paste] fehlgeschlagen: fernhand helper not found"));

  // Covers both pastes above, since they share the fixture's spawner.
  EXPECT_THAT(spawner_.records(), IsEmpty());
  EXPECT_TRUE(temp_folder_empty());
}

// What must be done before fernhand starts (the history line) runs while the road finds its
// target: the road asks once, before its first attempt and before any of its log lines, also
// when it fails before an attempt; the wait does not count as paste time.
TEST_F(PasteRoadTest, TheRoadWaitsOnceBeforeItsFirstAttemptWithoutCountingTheWait) {
  struct Case {
    const char* what;
    std::optional<Hwnd> press;
    std::vector<platform::FakeRun> runs;
    std::uint64_t paste_ms;
  };
  // In the first row 404 is not a window and uses up no run: 202 exits with 1, then 303 takes the
  // paste after one poll of 30 ms. The second row has no window from any source and fails before
  // an attempt.
  const Case cases[] = {
      {"a paste on the second candidate",
       404,
       {{.status = {1, std::nullopt}}, {.std_out = "paste: ok\n", .polls_before_exit = 1}},
       30},
      {"no candidate", std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    targets_.foreground = c.press ? std::optional<Hwnd>(202) : std::nullopt;
    targets_.under_cursor = c.press ? std::optional<Hwnd>(303) : std::nullopt;
    targets_.windows = {202, 303};
    platform::FakeProcessSpawner spawner;
    for (const auto& run : c.runs) spawner.push_run(run);
    PasteRoadEnv env{targets_, spawner, clock_, env_.locate_helper};
    int asked = 0;
    // The question mark tells a callback that never ran from one that ran while stderr was still
    // empty.
    std::string stderr_when_asked = "?";
    env.before_attempts = [&] {
      ++asked;
      EXPECT_THAT(spawner.records(), IsEmpty()) << c.what;
      // Takes what the road has written so far and opens a new capture, because the test ends one
      // after the road returns and needs it to be open.
      stderr_when_asked = ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      // If the wait were counted, the first row would report 530 ms instead of 30.
      clock_.advance(std::chrono::milliseconds(500));
    };
    ::testing::internal::CaptureStderr();
    PasteReport report = paste_into_target("Text", c.press, {}, env);
    (void)::testing::internal::GetCapturedStderr();

    EXPECT_EQ(asked, 1) << c.what;
    EXPECT_EQ(stderr_when_asked, "") << c.what;
    // A row with runs is one that ends in a successful paste.
    EXPECT_EQ(report.ok, !c.runs.empty()) << c.what;
    EXPECT_EQ(report.paste_ms, c.paste_ms) << c.what;
    EXPECT_EQ(spawner.records().size(), c.runs.size()) << c.what;
  }
}

TEST_F(PasteRoadTest, ATextFileThatCannotBeCreatedIsATempFileError) {
  // Replaces the fixture's TMPDIR for this test with a folder that does not exist, so the road
  // fails after finding a candidate but before starting fernhand.
  testutil::ScopedEnv missing_tmp("TMPDIR", (tmp_ / "missing").string());
  PasteReport report = paste("Text", 101);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.detail, "temp file: No such file or directory");
  EXPECT_THAT(spawner_.records(), IsEmpty());
}

// A real program in fernhand's place: it keeps a copy of the text file it was given.
TEST(PasteRoadFileTest, FernhandReadsTheTextAsItWasWrittenAndTheFileGoesAfterwards) {
  testing::DataRoot root;
  testutil::TempDir dir;
  const fs::path fernhand = dir / "fernhand";
  // The script writes its arguments one to a line and copies the file named by the third, which is
  // the text file after the window and the method. It works in its own folder, because the
  // original is gone once the road returns.
  testutil::write_file(fernhand,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                       "cat \"$3\" > \"$d/text\"\n"
                       "echo 'paste: ok hwnd=101 chars=10 method=CtrlV'\n");
  fs::permissions(fernhand, fs::perms::owner_all);
  FakeTargets targets;
  targets.windows = {101};
  // The locator keeps a copy of the path. System spawner and clock make this a real process run,
  // so no time is checked.
  PasteRoadEnv env{targets, platform::system_process_spawner(), system_clock(),
                   [fernhand] { return Result<fs::path, PasteError>(fernhand); }};

  ::testing::internal::CaptureStderr();
  PasteReport report = paste_into_target("Grüße\nzwei", 101, {}, env);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.ok) << report.detail;
  EXPECT_EQ(testutil::read_file(dir / "text"), "Grüße\nzwei");  // no BOM, no line feed added
  std::smatch args;
  std::string written = testutil::read_file(dir / "args");
  ASSERT_TRUE(
      std::regex_match(written, args, std::regex("--hwnd=101\n--method=ctrl\\+v\n(.*\\.txt)\n")))
      << written;
  // The path comes from the arguments the script saw, so this checks the very file that was handed
  // over.
  EXPECT_FALSE(fs::exists(args[1].str()));
}

}  // namespace
}  // namespace talvero::engine
