/*
 * Runs the runner's line mode against real child processes that act out a list of scripted
 * actions, and checks the lines and ticks handed over, the user's text and setup.log. Most tests
 * go through the fixture's run, which collects lines and ticks into members. The bounds are copied
 * into a new runner on each run, so a test must change them before it starts one. Where timing
 * matters, the tool waits for files the handlers create, not for fixed sleeps.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "talvero/bootwell/runner/runner.h"
#include "talvero/bootwell/testing/run_records.h"
#include "tool_script.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using testing::kToolScript;
using testing::tool;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::json_lines;
using testing::log_text;
using testing::recorded_tool_gone;
using testutil::eventually;
using testutil::process_gone;

class LineModeTest : public ::testing::Test {
 protected:
  // The short grace keeps tests quick when something still holds a pipe. The long line wait keeps
  // ticks rare in tests that are not about them.
  LineModeTest() {
    limits_.pipe_grace = 300ms;
    limits_.reap = 2s;
    limits_.line_wait = 10s;
  }
  fs::path log() const { return dir_ / "setup.log"; }
  std::string in_log(const std::string& text) const {
    return fmt::format("{}. Log: {}", text, log().string());
  }
  // Lines and ticks are appended, not reset, so a test that runs more than once and looks at them
  // has to clear them itself.
  RunResult run(std::vector<std::string> actions, const LineRunBounds& bounds = {}) {
    ToolRunner runner(log(), platform::system_process_spawner(), limits_);
    return runner.run_tool_with_lines(
        "prefetch model", tool(std::move(actions)),
        [&](std::string_view line) { lines_.emplace_back(line); },
        [&](uint64_t n) { ticks_.push_back(n); }, bounds);
  }

  testutil::TempDir dir_;
  RunnerLimits limits_;
  std::vector<std::string> lines_;
  std::vector<uint64_t> ticks_;
};

TEST_F(LineModeTest, HandsOverEachLineWithoutItsLineEnd) {
  // The doubled backslashes pass the escapes on to the tool, which writes the real bytes. The
  // invalid byte 0xff comes back as U+FFFD, which is ef bf bd in UTF-8, and the empty line counts
  // as a line.
  ASSERT_TRUE(run({"out", "one\\r\\ntwo\\n\\nbad \\xff byte\\nlast"}).ok());
  EXPECT_THAT(lines_, ElementsAre("one", "two", "", "bad \xef\xbf\xbd byte", "last"));
  EXPECT_THAT(log_text(log()), HasSubstr("\nprefetch model ok\n"));
}

TEST_F(LineModeTest, KeepsDrainingAFloodWithoutLineEnds) {
  // The 3000000 bytes have no LF: two pieces of 1048576 go out while the flood runs, and the
  // remaining 902848 only when the LF before "end" arrives.
  ASSERT_TRUE(run({"out", "\\xfe\\n", "flood", "3000000", "out", "\\nend\\n"}).ok());
  ASSERT_GE(lines_.size(), 3u);
  EXPECT_EQ(lines_.front(), "\xef\xbf\xbd");
  EXPECT_EQ(lines_.back(), "end");
  std::size_t flood = 0;
  // Leaves out the first and last line, which are the markers around the flood.
  for (std::size_t i = 1; i + 1 < lines_.size(); ++i) {
    EXPECT_LE(lines_[i].size(), std::size_t{1} << 20) << "an endless line is handed over in parts";
    flood += lines_[i].size();
  }
  EXPECT_EQ(flood, 3000000u);
}

// The tool says "mid" only after three ticks of silence since "start", and ends only after a
// tick since "mid": the ticks are counted on from one wait to the next, a line in between.
TEST_F(LineModeTest, SilenceTicksOncePerWaitAndALineDoesNotResetTheCount) {
  limits_.line_wait = 100ms;
  // The tool blocks on these two files, so the handlers decide when it goes on and a slow machine
  // cannot change the order of events.
  const fs::path go_on = dir_ / "go-on", done = dir_ / "done";
  std::vector<std::string> events;
  std::vector<uint64_t> ticks;
  std::size_t ticks_since_line = 0;
  bool started = false, mid_seen = false;
  auto touch = [](const fs::path& file) { std::ofstream{file}; };
  ToolRunner runner(log(), platform::system_process_spawner(), limits_);
  ASSERT_TRUE(runner
                  .run_tool_with_lines(
                      "prefetch model",
                      tool({"out", "start\\n", "await", go_on.string(), "out", "mid\\n",
                            "await", done.string()}),
                      [&](std::string_view line) {
                        events.emplace_back(line);
                        started = started || line == "start";
                        mid_seen = mid_seen || line == "mid";
                        // Only this local counter restarts at a line; the runner's own n must go
                        // on counting.
                        ticks_since_line = 0;
                      },
                      [&](uint64_t n) {
                        events.push_back(std::to_string(n));
                        ticks.push_back(n);
                        ++ticks_since_line;
                        if (started && !mid_seen && ticks_since_line == 3) touch(go_on);
                        if (mid_seen && ticks_since_line == 1) touch(done);
                      })
                  .ok());
  // Ticks may come before "start" while the interpreter starts; every tick is one more.
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], i + 1) << i;
  auto start = std::find(events.begin(), events.end(), "start");
  auto mid = std::find(events.begin(), events.end(), "mid");
  ASSERT_NE(start, events.end());
  ASSERT_NE(mid, events.end());
  // With three ticks in between, "mid" stands four places after "start".
  ASSERT_GE(mid - start, 4) << "three ticks between the lines";
  ASSERT_NE(mid + 1, events.end()) << "a tick after the last line";
  // For start, 1, 2, 3, mid, 4 the tick after "mid" is 3 + 1; a count reset by the line would give
  // 1.
  EXPECT_EQ(*(mid + 1), std::to_string(std::stoull(*(mid - 1)) + 1));
}

// Unlike output_verdict, line mode does not fall back to standard output for the detail and does
// not cut it at 1200 characters, which the 5000 letters show. Blanks around the text are still
// trimmed.
TEST_F(LineModeTest, FailureDetailIsStandardErrorUncut) {
  struct Case {
    std::vector<std::string> actions;
    std::string detail;
    std::string status;
  } cases[] = {
      {{"err", "  no space left \\n", "exit", "4"}, "no space left", "Some(4)"},
      {{"out", "only stdout\\n", "exit", "1"}, "Unbekannter Fehler", "Some(1)"},
      {{"err-repeat", "5000", "e", "exit", "1"}, std::string(5000, 'e'), "Some(1)"},
      {{"sigkill"}, "Unbekannter Fehler", "None (signal 9)"},
  };
  for (const Case& c : cases) {
    // A new log for each case, so that the comparison below sees one run only.
    fs::remove(log());
    auto result = run(c.actions);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), in_log("prefetch model: " + c.detail));
    std::string text = log_text(log());
    // Skips the first line, which holds the command, and compares all the rest, so an extra log
    // line would fail too.
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              fmt::format("prefetch model failed with status {}\n{}\n", c.status, c.detail));
  }
}

// Both kinds of leftover process outlive the tool that started them, yet the run must succeed and
// keep the line written after they began.
TEST_F(LineModeTest, WhatTheChildLeftBehindCannotHoldTheRun) {
  for (const char* holder : {"grandchild", "escapee"}) {
    lines_.clear();
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(run({holder, "out", "done\\n", "exit", "0"}).ok()) << holder;
    // Far above the 300 ms grace, so a loaded machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << holder;
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], "done");
    if (holder == std::string("grandchild")) {
      // The pid starts at the twelfth character of the first line. This process must be gone
      // through the runner's own kill, which may take a moment to show.
      int pid = std::atoi(lines_[0].c_str() + 11);
      EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    } else {
      ::kill(std::atoi(lines_[0].c_str() + 11), SIGKILL);
    }
  }
}

TEST_F(LineModeTest, EndsAToolWhoseProgressStopsRising) {
  limits_.inactivity = 1s;
  limits_.line_wait = 100ms;
  std::atomic<uint64_t> done{0};
  fs::path rec = dir_ / "rec";
  // Marker lines keep coming, but the bytes they report no longer rise.
  auto result = run({"record", rec.string(), "out", "1\\n", "sleep", "100", "out", "2\\n",
                     "out-repeat", "1000", "2\\n", "hang"},
                    {.progress = [&] {
                      // Reads the newest line as the bytes done: 0 before the first line, then 1,
                      // then 2. The repeated 2 is no rise, so the inactivity second counts from
                      // the first 2 seen, although lines keep coming.
                      if (!lines_.empty()) done = std::stoull(lines_.back());
                      return done.load();
                    }});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("prefetch model: timed out after 1 s"));
  EXPECT_THAT(log_text(log()), HasSubstr("\nprefetch model timed out after 1 s\n"));
  EXPECT_LE(json_lines(rec).size(), 1u);
  EXPECT_TRUE(recorded_tool_gone(rec));
}

// No progress measure is given, so the time limit alone ends this run; 300 ms is shown as 0.3 s.
TEST_F(LineModeTest, EndsAToolAtItsTimeLimit) {
  auto result = run({"hang"}, {.time_limit = 300ms});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("prefetch model: timed out after 0.3 s"));
}

// The path lies in the fixture's own folder, where no such file is made, so the start itself fails
// and the system's error text ends up in the message.
TEST_F(LineModeTest, AProgramThatCannotStart) {
  ToolRunner runner(log());
  auto result = runner.run_tool_with_lines(
      "prefetch model", platform::Command{.program = (dir_ / "missing").string()},
      [](std::string_view) {}, [](uint64_t) {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            in_log("Befehl konnte nicht gestartet werden (prefetch model): No such file or "
                   "directory"));
}

}  // namespace
}  // namespace talvero::bootwell
