/*
 * Runs real child processes through ToolRunner and checks what comes back: the result text, the
 * entries in the log file, the emitted progress and whether the processes are gone. The child is a
 * script whose arguments are the actions it performs in order, so each test writes its scenario
 * into the command line. Shortened limits let timeouts show within seconds. Two wrapper classes
 * put a failing exit check between the runner and a real child.
 */
#include "talvero/bootwell/runner/runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <vector>

#include "talvero/bootwell/testing/run_records.h"
#include "talvero/common/text.h"
#include "tool_script.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using testing::kToolScript;
using testing::tool;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::json_lines;
using testing::log_text;
using testing::recorded_tool_gone;
using testing::RecordingSink;
using ::testing::StartsWith;
using testutil::eventually;
using testutil::process_gone;

// gtest builds a new fixture for each test, so dir_ starts empty and logs and records of different
// tests don't mix. Nothing here creates the logs folder; the runner has to.
class RunnerTest : public ::testing::Test {
 protected:
  // Shortens only the waits that tests would otherwise sit through; the run limits keep their
  // defaults until a test sets them.
  RunnerLimits fast_limits() {
    RunnerLimits limits;
    limits.pipe_grace = 300ms;
    limits.reap = 2s;
    limits.growth_scan = 10ms;
    return limits;
  }
  fs::path log() const { return dir_ / "logs" / "setup.log"; }
  std::string in_log(const std::string& text) const {
    return fmt::format("{}. Log: {}", text, log().string());
  }
  testutil::TempDir dir_;
};

// The runner's start settings show only from inside the child, so the script writes down its
// stdin, nice value, environment and arguments for the test to read.
TEST_F(RunnerTest, StartsWithNullInputBelowNormalPriorityAndLogsTheQuotedCommand) {
  ToolRunner runner(log());
  // The last argument has quotes, spaces and a backslash: it must reach the child unchanged
  // (checked in argv) yet appear escaped in the log.
  platform::Command command = tool({"record", (dir_ / "rec").string(), "arg", "a \"b\" c\\d"});
  command.env_add = {{"UV_LINK_MODE", "copy"}};
  auto result = runner.run_logged_command("verify audio stack", command, 1min);
  ASSERT_TRUE(result.ok()) << result.error();
  auto rec = json_lines(dir_ / "rec");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["stdin"], "/dev/null");
  EXPECT_GE(rec[0]["nice"].get<int>(), 10);
  EXPECT_EQ(rec[0]["env"]["UV_LINK_MODE"], "copy");
  EXPECT_EQ(rec[0]["argv"][3], "a \"b\" c\\d");
  // Comparing the whole text also proves that a successful run logs nothing beyond its command and
  // the ok line.
  EXPECT_EQ(log_text(log()),
            fmt::format(
                "run verify audio stack: \"{}\" \"record\" \"{}\" \"arg\" \"a \\\"b\\\" c\\\\d\"\n"
                "verify audio stack ok\n",
                kToolScript, (dir_ / "rec").string()));
}

// One finished run: actions drive the script, detail is what the caller gets to see and logged is
// what the file keeps, which can be more.
struct VerdictCase {
  const char* name;
  std::vector<std::string> actions;
  std::optional<std::string> detail;  // nullopt: success
  std::string logged;                 // the entry after "run ...", without the label
};

// The detail comes from trimmed stderr, else from trimmed stdout, else it is a fixed message. So a
// stderr of only blanks with "from stdout" on stdout gives "from stdout", while the log keeps both
// sections.
TEST_F(RunnerTest, VerdictOnAFinishedChild) {
  // The letter takes two bytes in UTF-8. Cutting 5000 of them to 1200 scalars leaves 2400 bytes,
  // so a cut counted in bytes would fail here; the log still holds all 5000.
  std::string long_err;
  for (int i = 0; i < 5000; ++i) long_err += "\xc3\xa4";
  std::string cut;
  for (int i = 0; i < 1200; ++i) cut += "\xc3\xa4";
  const VerdictCase cases[] = {
      {"ok with stderr", {"err", "warning\\n", "exit", "0"}, std::nullopt, " ok"},
      {"stderr first",
       {"out", "o\\n", "err", "  boom \\n", "exit", "3"},
       "boom",
       " failed with status Some(3)\nstderr:\nboom\nstdout:\no"},
      {"nothing printed",
       {"exit", "1"},
       "Unbekannter Fehler",
       " failed with status Some(1)\nstderr:\n\nstdout:\n"},
      {"blank stderr counts as empty",
       {"err", " \\n\\t ", "out", "from stdout\\n", "exit", "2"},
       "from stdout",
       " failed with status Some(2)\nstderr:\n\nstdout:\nfrom stdout"},
      {"cut to 1200 scalars",
       {"err-repeat", "5000", "\\xc3\\xa4", "exit", "5"},
       cut,
       " failed with status Some(5)\nstderr:\n" + long_err + "\nstdout:\n"},
      {"invalid UTF-8",
       {"err", "a\\xffb", "exit", "6"},
       "a\xef\xbf\xbd"
       "b",
       " failed with status Some(6)\nstderr:\na\xef\xbf\xbd"
       "b\nstdout:\n"},
      {"killed by a signal",
       {"sigkill"},
       "Unbekannter Fehler",
       " failed with status None (signal 9)\nstderr:\n\nstdout:\n"},
  };
  for (const VerdictCase& c : cases) {
    // The log is appended to, so the previous case's entries must go before the text is compared.
    fs::remove(log());
    ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
    auto result = runner.run_logged_command("step", tool(c.actions), 1min);
    if (c.detail) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), in_log("step: " + *c.detail)) << c.name;
    } else {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    }
    std::string text = log_text(log());
    EXPECT_EQ(text.substr(text.find('\n') + 1), "step" + c.logged + "\n") << c.name;
  }
}

// The tools folder does not exist, so the spawn itself fails and there is no child to wait for.
TEST_F(RunnerTest, AProgramThatCannotStart) {
  ToolRunner runner(log());
  auto result = runner.run_logged_command(
      "create runtime", platform::Command{.program = (dir_ / "tools" / "uv").string()}, 1min);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("Befehl konnte nicht gestartet werden (create runtime): No "
                                   "such file or directory"));
  EXPECT_THAT(log_text(log()),
              HasSubstr("\ncreate runtime failed to start: No such file or directory\n"));
}

TEST_F(RunnerTest, AHungChildIsKilledWithItsGroupAtItsLimit) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  fs::path rec = dir_ / "rec";
  auto result = runner.run_logged_command("verify audio stack",
                                          tool({"record", rec.string(), "grandchild", "hang"}), 2s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("verify audio stack: timed out after 2 s"));
  EXPECT_THAT(log_text(log()), HasSubstr("\nverify audio stack timed out after 2 s\n"));
  // Two lines would mean that the tool was started twice. None is fine: the kill may come before
  // the script has written its record, which recorded_tool_gone accepts.
  EXPECT_LE(json_lines(rec).size(), 1u);
  EXPECT_TRUE(recorded_tool_gone(rec));
}

TEST_F(RunnerTest, WhatTheChildLeftBehindCannotHoldTheRun) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  // A helper left in the group dies with the run; one that left the group only delays it by the
  // pipes' grace.
  for (const char* holder : {"grandchild", "escapee"}) {
    const std::string marker = (dir_ / holder).string();
    platform::Command command = tool({holder, "arg", marker, "exit", "0"});
    // With stdout as a pipe, a helper that inherits it keeps it open after the script has exited.
    command.std_out = platform::Stdio::kPipe;
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner.run_logged_command("verify audio stack", command, 1min).ok()) << holder;
    // Well under the 1 min limit, so a pass shows that the exit ended the run and not the time
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << holder;
    // The escapee would sleep on for an hour after the test.
    if (holder == std::string("escapee")) {
      const std::vector<int> left = testutil::processes_naming(marker);
      EXPECT_EQ(left.size(), 1u);
      for (int pid : left) ::kill(pid, SIGKILL);
    }
  }
}

// Base settings for progress runs: 2 to 62 leaves a span of 60, and with no growth or activity set
// the percent depends on the tick count alone.
TickProgress creeping(std::chrono::milliseconds period) {
  TickProgress p;
  p.period = period;
  p.stage = "packages";
  p.message = "Talvero richtet sich ein.";
  p.detail = "Talvero arbeitet weiter.";
  p.start = 2;
  p.ceiling = 62;
  return p;
}

TEST_F(RunnerTest, ProgressModeCreepsOneTickPerPeriod) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  RecordingSink sink;
  // 600 ms at one tick per 30 ms gives about 20 ticks; asking for 5 leaves room for a slow
  // machine.
  ASSERT_TRUE(runner
                  .run_uv_command("install torch", tool({"sleep", "600", "exit", "0"}),
                                  creeping(30ms), sink)
                  .ok());
  ASSERT_GE(sink.updates.size(), 5u);
  for (std::size_t i = 0; i < sink.updates.size(); ++i) {
    const ProgressUpdate& u = sink.updates[i];
    // Update i is tick i + 1. Tick 7 creeps to 4 + 3 / 3 = 5 and so shows 7 percent.
    EXPECT_EQ(u.percent, 2 + std::min<uint64_t>(60, tick_creep(i + 1))) << "tick " << i + 1;
    EXPECT_EQ(u.stage, "packages");
    EXPECT_EQ(u.message, "Talvero richtet sich ein.");
    EXPECT_EQ(u.detail, "Talvero arbeitet weiter.");
    EXPECT_FALSE(u.bytes_done);
  }
  EXPECT_THAT(log_text(log()), HasSubstr("\ninstall torch ok\n"));
}

TEST_F(RunnerTest, ProgressModeFollowsTheGrowthOfTheWatchedFolders) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  fs::path cache = dir_ / "cache", runtime = dir_ / "runtime";
  testutil::write_file(cache / "old", std::string(5000, 'o'));  // the base does not count
  TickProgress progress = creeping(20ms);
  progress.start = 64;
  progress.ceiling = 66;
  // A span of 2 over 1000000 bytes: 65 is reached at 500000 bytes and 66 only at the full amount,
  // as the division rounds down.
  progress.growth = GrowthWatch{{cache, runtime}, 1000000};
  RecordingSink sink;
  ASSERT_TRUE(
      runner
          .run_uv_command("install talvero packages",
                          tool({"grow", runtime.string(), "1000000", "300", "sleep", "300"}),
                          progress, sink)
          .ok());
  ASSERT_FALSE(sink.updates.empty());
  // The script sleeps 300 ms after its last byte, time for a 10 ms scan and a 20 ms tick to see
  // the full growth.
  EXPECT_EQ(sink.updates.back().percent, 66) << "all expected bytes arrived";
  // Before the tool writes, the ticks creep; then the growth sets the percent.
  for (const ProgressUpdate& u : sink.updates) {
    EXPECT_GE(u.percent, 64);
    EXPECT_LE(u.percent, 66);
  }
}

// With the top one below the ceiling, start 1 and ceiling 2 leave a span of 0. Five times the
// expected bytes then still add nothing, and 1 stays the only percent.
TEST_F(RunnerTest, CreateRuntimeTicksStayAtItsStartWhateverTheGrowth) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  TickProgress progress = creeping(20ms);
  progress.start = 1;
  progress.ceiling = 2;
  progress.top = TickTop::kBelowCeiling;
  progress.growth = GrowthWatch{{dir_ / "rt"}, 1000};
  RecordingSink sink;
  ASSERT_TRUE(
      runner
          .run_uv_command("create runtime",
                          tool({"grow", (dir_ / "rt").string(), "5000", "200", "sleep", "200"}),
                          progress, sink)
          .ok());
  ASSERT_FALSE(sink.updates.empty());
  for (const ProgressUpdate& u : sink.updates) EXPECT_EQ(u.percent, 1);
}

// The progress has no folders to watch, so the 2 s hard limit has to end the hung tool while ticks
// go on every 50 ms.
TEST_F(RunnerTest, ProgressModeEndsAHungToolAtTheHardLimit) {
  RunnerLimits limits = fast_limits();
  limits.uv_run = 2s;
  ToolRunner runner(log(), platform::system_process_spawner(), limits);
  fs::path rec = dir_ / "rec";
  RecordingSink sink;
  auto result = runner.run_uv_command(
      "install torch", tool({"record", rec.string(), "grandchild", "hang"}), creeping(50ms), sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("install torch: timed out after 2 s"));
  EXPECT_THAT(log_text(log()), HasSubstr("\ninstall torch timed out after 2 s\n"));
  EXPECT_LE(json_lines(rec).size(), 1u);
  EXPECT_TRUE(recorded_tool_gone(rec));
  EXPECT_FALSE(sink.updates.empty()) << "it kept ticking until then";
}

// The first run grows for 1.8 s, over twice the 0.7 s bound, and must pass; the second grows for
// 0.3 s and then hangs.
TEST_F(RunnerTest, ProgressModeEndsAToolWhoseFoldersStopGrowing) {
  RunnerLimits limits = fast_limits();
  limits.inactivity = 700ms;
  ToolRunner runner(log(), platform::system_process_spawner(), limits);
  TickProgress progress = creeping(50ms);
  progress.growth = GrowthWatch{{dir_ / "cache"}, 1000000};
  RecordingSink sink;
  // Growing for longer than the bound is activity.
  ASSERT_TRUE(runner
                  .run_uv_command("install talvero packages",
                                  tool({"grow", (dir_ / "cache").string(), "100000", "1800"}),
                                  progress, sink)
                  .ok());
  // Then it stops growing and hangs.
  auto result = runner.run_uv_command(
      "install talvero packages",
      tool({"grow", (dir_ / "cache").string(), "100000", "300", "hang"}), progress, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("install talvero packages: timed out after 0.7 s"));
}

TEST_F(RunnerTest, ActivityFoldersBoundARunWhosePercentCreeps) {
  RunnerLimits limits = fast_limits();
  limits.inactivity = 700ms;
  ToolRunner runner(log(), platform::system_process_spawner(), limits);
  TickProgress progress = creeping(50ms);
  fs::path runtime = dir_ / "runtime";
  // Activity folders feed only the inactivity bound; progress.growth stays unset, so tick_percent
  // keeps to the creep while bytes arrive.
  progress.activity = {dir_ / "cache", runtime};
  RecordingSink sink;
  // It writes for a while, then hangs as uv on a dead connection does.
  auto result = runner.run_uv_command(
      "install torch", tool({"grow", runtime.string(), "100000", "300", "hang"}), progress, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("install torch: timed out after 0.7 s"));
  // The growth never set the percent: every tick is the creep's.
  ASSERT_FALSE(sink.updates.empty());
  for (std::size_t i = 0; i < sink.updates.size(); ++i) {
    EXPECT_EQ(sink.updates[i].percent, 2 + std::min<uint64_t>(60, tick_creep(i + 1)))
        << "tick " << i + 1;
  }
}

// stderr stays empty, so the detail falls back to the trimmed stdout.
TEST_F(RunnerTest, ProgressModeFailureIsTheVerdict) {
  ToolRunner runner(log(), platform::system_process_spawner(), fast_limits());
  RecordingSink sink;
  auto result = runner.run_uv_command("install torch", tool({"out", "resolving\\n", "exit", "2"}),
                                      creeping(1s), sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), in_log("install torch: resolving"));
}

// A real child whose exit check fails (or throws) once it has run a while, as a broken wait
// would.
class BrokenWaitChild : public platform::ChildProcess {
 public:
  // Takes the pipes over from the inner child, because the runner reads output through this
  // wrapper's own streams.
  BrokenWaitChild(std::unique_ptr<platform::ChildProcess> inner, bool throws)
      : inner_(std::move(inner)), throws_(throws) {
    std_in_ = inner_->take_stdin();
    std_out_ = inner_->take_stdout();
    std_err_ = inner_->take_stderr();
  }
  int pid() const override { return inner_->pid(); }
  Result<std::optional<platform::ExitStatus>, platform::ProcessError> try_wait() override {
    return inner_->try_wait();
  }
  Result<platform::ExitStatus, platform::ProcessError> wait() override { return inner_->wait(); }
  Result<std::optional<platform::ExitStatus>, platform::ProcessError> wait_for(
      std::chrono::nanoseconds timeout) override {
    return inner_->wait_for(timeout);
  }
  Status<platform::ProcessError> kill_tree() override { return inner_->kill_tree(); }
  // The one call that misbehaves; the others are passed to the real child, so the runner can still
  // kill and reap it. The first 500 ms answer truthfully, which gives the script time to write its
  // record.
  Result<bool, platform::ProcessError> has_ended() override {
    if (std::chrono::steady_clock::now() - born_ < 500ms) return inner_->has_ended();
    if (throws_) throw std::runtime_error("the waiter broke");
    return err(platform::ProcessError{"Bad file descriptor", EBADF});
  }

 private:
  std::unique_ptr<platform::ChildProcess> inner_;
  bool throws_;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
};

class BrokenWaitSpawner : public platform::ProcessSpawner {
 public:
  explicit BrokenWaitSpawner(bool throws) : throws_(throws) {}
  Result<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn(
      const platform::Command& command) override {
    auto child = platform::system_process_spawner().spawn(command);
    if (!child) return err(std::move(child).error());
    pid = (*child)->pid();
    return std::unique_ptr<platform::ChildProcess>(
        std::make_unique<BrokenWaitChild>(std::move(*child), throws_));
  }
  Status<platform::ProcessError> spawn_detached(const platform::Command& command) override {
    return platform::system_process_spawner().spawn_detached(command);
  }
  int pid = 0;

 private:
  bool throws_;
};

// An error result and an exception take different roads through run_uv_command: the error travels
// over the channel and is logged as failed while running, the exception closes the channel and
// gives the fixed interrupted text.
TEST_F(RunnerTest, ProgressModeNeverLeavesAToolRunningWhenItsWaiterFails) {
  struct Case {
    bool throws;
    std::string text;
    const char* logged;
  } cases[] = {
      {false, "install torch: Bad file descriptor",
       "\ninstall torch failed while running: Bad file descriptor\n"},
      {true, "install torch: Ausführung wurde unerwartet unterbrochen", nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    BrokenWaitSpawner spawner(c.throws);
    ToolRunner runner(log(), spawner, fast_limits());
    RecordingSink sink;
    fs::path rec = dir_ / (c.throws ? "rec-throws" : "rec-fails");
    auto result = runner.run_uv_command("install torch", tool({"record", rec.string(), "hang"}),
                                        creeping(1s), sink);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), in_log(c.text));
    if (c.logged) {
      EXPECT_THAT(log_text(log()), HasSubstr(c.logged));
    }
    // Killed and reaped before the runner returned: a retry never meets it.
    EXPECT_TRUE(process_gone(spawner.pid)) << c.text;
    EXPECT_TRUE(recorded_tool_gone(rec));
  }
}

}  // namespace
}  // namespace talvero::bootwell
