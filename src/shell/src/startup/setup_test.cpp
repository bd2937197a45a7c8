// The setup sequence on the fake shell: the order of its steps, marks and log lines, the
// decision to show the main window at start, and what it leaves managed.
#include "talvero/shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell_test_env.h"
#include "talvero/engine/audio/mic_monitor.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/shell/install_state.h"
#include "windows/window_test_app.h"

namespace talvero::shell {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Marks each step it is asked for in the session log, so the log shows where it ran.
class RecordingSteps : public SubsystemSteps {
 public:
  // Zero removed files keeps setup_app from logging a line about them, so the expected sequences
  // need none.
  Result<std::size_t, std::string> claim_temp_folder() override { return std::size_t{0}; }
  void install_staged_update(const App&, const std::vector<std::string>&) override {
    store::write_log_line("test", "staged update");
  }
  // Counts instead of logging, as it runs on a thread of its own and a line would land at an
  // unpredictable place in the log.
  void run_update_check(App) override { update_checks++; }
  void manage_mic_monitor(const App&) override { store::write_log_line("test", "mic monitor"); }
  Status<std::string> manage_correction_state(const App&) override {
    store::write_log_line("test", "correction state");
    // An empty rules_error stands for success.
    return rules_error.empty() ? Status<std::string>(Unit{}) : err(rules_error);
  }
  void clear_runtime_start_status() override { store::write_log_line("test", "clear status"); }
  void set_runtime_start_error(const std::string& message) override {
    store::write_log_line("test", "start error: " + message);
  }
  Status<std::string> start_runtime(const App&) override {
    store::write_log_line("test", "start runtime");
    return engine_starts ? Status<std::string>(Unit{}) : err(start_failure);
  }

  // Atomic because the update check's thread adds to it while the test thread may read it.
  std::atomic<int> update_checks{0};
  std::string rules_error;
  // The engine fails to start by default, as on a machine without a package, so a test that wants
  // it running has to set this.
  bool engine_starts = false;
  std::string start_failure = "package: none";
};

class SetupTest : public shell::testing::WindowTestApp {
 protected:
  SetupTest() : clock_(std::chrono::system_clock::now()) {
    // The tests move time themselves with advance, so the 3.5 second delay waits for the test and
    // not for real time.
    clock_.set_manual(true);
    env_.subsystems = &steps_;
    env_.flags = &flags_;
    // A latch per fixture, since the process-wide one would let only the first setup start a
    // tracker.
    env_.overlay_tracker_started = &tracker_latch_;
    // Puts a counter in place of the real tracker; no thread is started, so TearDown has none to
    // wait for.
    env_.start_overlay_tracker = [this](App) -> Status<std::string> {
      tracker_starts_++;
      return Unit{};
    };
    env_.clock = &clock_;
    env_.log = {.redirect_standard_streams = false};
    // Runs on the delayed showing's thread as its last step. Notifying under the lock means
    // TearDown cannot see the new count, and go on to destroy the condition variable, before
    // notify_all is through.
    env_.delayed_show_ended = [this] {
      std::lock_guard lock(show_mu_);
      shows_ended_++;
      show_cv_.notify_all();
    };
  }

  void TearDown() override {
    // Let every delayed showing run out: the clock moves until each has said it ended (one that
    // starts its sleep after a move needs the next one). Its thread must not outlive the clock.
    {
      std::unique_lock lock(show_mu_);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The two counts are never reset, so calling TearDown more than once, as start_over does,
      // only waits for showings that are still open.
      while (shows_ended_ < shows_started_) {
        // Released while the clock moves, so that the ending thread can take the same mutex in
        // delayed_show_ended.
        lock.unlock();
        // An hour is far beyond the 3.5 seconds of the delay, so one move is enough for a thread
        // that is already sleeping.
        clock_.advance(std::chrono::hours(1));
        lock.lock();
        show_cv_.wait_for(lock, std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the delayed showing of the main window never ended";
          std::abort();  // its thread still sleeps on this fixture's clock
        }
      }
    }
    // Linux keeps at most 15 characters of a thread's name, so "talvero-retention" has to be
    // looked up as "talvero-retenti".
    EXPECT_TRUE(shell::testing::wait_for_threads_gone("talvero-retenti"));
    EXPECT_TRUE(shell::testing::wait_for_threads_gone("talvero-update-"));
  }

  // A new application in new data folders, for the next case of a table.
  void start_over() {
    // The threads of the previous round have to end before the log and the folders they use go
    // away.
    TearDown();
    store::close_session_log();
    // Destroys the old folders before new ones are made; a plain assignment would construct the
    // new object first, and the two would exist side by side for a moment.
    folders_.reset();
    folders_ = std::make_unique<shell::testing::DataFolders>();
    build({});
    // The fixture, and with it the flags, lives through a whole table of cases, so what the last
    // case set is undone here.
    flags_.show_main_requested = false;
    flags_.main_shown = false;
    flags_.ui_ready = false;
  }

  void run_setup(std::vector<std::string> args = {"talvero"}) {
    env_.args = std::move(args);
    // Counted before setup_app runs, with the same decision that setup_app makes, so that TearDown
    // knows of the thread even if the assertion below fails.
    if (show_main_at_start(env_.args)) {
      std::lock_guard lock(show_mu_);
      shows_started_++;
    }
    ASSERT_TRUE(setup_app(app(), env_).ok());
  }

  // The lines of the sequence itself, without those of retention and migration.
  std::vector<std::string> sequence_lines() const {
    std::vector<std::string> lines;
    for (const auto& l : folders_->log_lines()) {
      // rfind at position 0 tests for a prefix. Retention runs on its own thread, so its lines
      // could land anywhere and would upset a comparison of the whole sequence.
      if (l.rfind("[retention]", 0) != 0 && l.rfind("[migration]", 0) != 0) lines.push_back(l);
    }
    return lines;
  }

  // Whether the delayed showing is waiting on the clock (it starts sleeping soon after setup).
  bool delayed_show_waiting() {
    // Looks up to 100 times, 2 ms apart. When no showing is expected, the full 200 ms or more pass
    // before the answer is false.
    for (int i = 0; i < 100 && clock_.sleepers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return clock_.sleepers() == 1;
  }

  void wait_for_log_line(const std::string& line) {
    // Gives up after 2000 rounds of 2 ms, at least 4 seconds, with a failure that does not stop
    // the test.
    for (int i = 0; i < 2000; ++i) {
      auto lines = folders_->log_lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "never logged: " << line;
  }

  std::unique_ptr<shell::testing::DataFolders> folders_ =
      std::make_unique<shell::testing::DataFolders>();
  RecordingSteps steps_;
  WindowFlags flags_;
  std::atomic<bool> tracker_latch_{false};
  int tracker_starts_ = 0;
  FakeClock clock_;
  std::mutex show_mu_;
  std::condition_variable show_cv_;
  int shows_started_ = 0;
  int shows_ended_ = 0;
  SetupEnv env_;
};

TEST_F(SetupTest, AFirstStartRunsEveryStepInOrderAndReportsThatSetupIsNeeded) {
  // No package is installed and the default failure "package: none" applies, so neither the staged
  // update nor the update check runs, and the runtime start reports its error.
  run_setup();
  std::string log_path = store::session_log_path()->string();
  // ElementsAre compares the whole list, so an extra, missing or moved line fails the test.
  EXPECT_THAT(
      sequence_lines(),
      ElementsAre("[diagnostics] session started; log=" + log_path, "[app] setup started",
                  "[startup] diagnostics ready", "[startup] migration checked",
                  "[startup] overlay positioned", "[startup] overlay tracker started",
                  "[startup] tray ready", "[test] mic monitor", "[startup] audio monitor ready",
                  "[test] correction state", "[startup] runtime start requested",
                  "[test] clear status", "[test] start runtime",
                  "[test] start error: Talvero muss noch eingerichtet werden.",
                  "[runtime] failed to start: package: none", "[app] setup finished",
                  "[startup] shell setup finished"));
  // The front end sees the fixed sentence, not the start error's own text.
  ASSERT_EQ(fake_->events().size(), 1u);
  EXPECT_EQ(fake_->events()[0].event, "runtime:state");
  EXPECT_EQ(to_compact_json(fake_->events()[0].payload),
            R"({"message":"Talvero muss noch eingerichtet werden.","state":"error"})");

  EXPECT_EQ(steps_.update_checks.load(), 0);
  EXPECT_EQ(tracker_starts_, 1);
  EXPECT_TRUE(fake_->tray().has_value());
  auto install = app().state<InstallState>();
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->snapshot().running);
  EXPECT_FALSE(install->snapshot().done);
  EXPECT_EQ(install->snapshot().profile, std::nullopt);
  // The overlay got its default place on the fake's 1920x1080 monitor.
  EXPECT_THAT(fake_->calls(), Contains("set_size overlay 52x34"));
  EXPECT_THAT(fake_->calls(), Contains("set_always_on_top overlay true"));
  // Closing the main window keeps it, minimised while nothing is installed.
  EXPECT_TRUE(fake_->request_close("main"));
  EXPECT_TRUE(state("main").minimized);
}

TEST_F(SetupTest, AnInstalledPackageRunsTheStagedUpdateAndTheUpdateCheckBeforeTheJob) {
  folders_->install_cpu_package();
  steps_.engine_starts = true;
  run_setup();
  auto lines = sequence_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[app] setup started");
  // The staged update follows directly on the opening line of the setup; lines[0] is the session's
  // own header with the log path.
  EXPECT_EQ(lines[2], "[test] staged update");
  EXPECT_EQ(lines[3], "[startup] diagnostics ready");
  // Only the end of the sequence is compared, as the steps in between do not depend on the package
  // and are covered by the first-start test.
  std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_THAT(tail,
              ElementsAre("[startup] runtime start requested", "[test] clear status",
                          "[test] start runtime", "[runtime] online", "[startup] runtime online",
                          "[app] setup finished", "[startup] shell setup finished"));
  EXPECT_TRUE(fake_->events().empty());
  // The check may still be running when setup returns, so the count is read only after its thread
  // has gone.
  EXPECT_TRUE(shell::testing::wait_for_threads_gone("talvero-update-"));
  EXPECT_EQ(steps_.update_checks.load(), 1);
  // With the package installed, closing hides the main window instead.
  ASSERT_TRUE(window("main").show().ok());
  EXPECT_TRUE(fake_->request_close("main"));
  EXPECT_FALSE(state("main").visible);
  EXPECT_FALSE(state("main").minimized);
}

TEST_F(SetupTest, TheSwitchesDecideWhetherTheMainWindowIsShownAfterTheTimeout) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const std::vector<Case> cases = {
      {{"talvero"}, true},
      {{"talvero", "--background"}, false},
      {{"talvero", "--show-main"}, true},
      {{"talvero", "--background", "--show-main"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    start_over();
    run_setup(c.args);
    EXPECT_EQ(flags_.show_main_requested.load(), c.shown);
    // For a start in the background this also checks that no delayed showing was started.
    EXPECT_EQ(delayed_show_waiting(), c.shown);
    // Even a requested window is still hidden here, as ui_ready is false and the timeout has not
    // passed.
    EXPECT_FALSE(state("main").visible);
    // Exactly the delay in show_main_after_timeout, so a longer delay there would make the shown
    // cases fail.
    clock_.advance(std::chrono::milliseconds(3500));
    if (c.shown) wait_for_log_line("[app] main window shown (timeout)");
    EXPECT_TRUE(shell::testing::wait_for_threads_gone("talvero-show-ma"));
    EXPECT_EQ(state("main").visible, c.shown);
  }
}

TEST_F(SetupTest, AFirstFrameBeforeTheRequestShowsTheWindowAtOnceAndTheTimeoutDoesNothing) {
  // Acts as a front end that drew its first frame before setup began, so the request itself shows
  // the window inside setup_app.
  flags_.ui_ready = true;
  run_setup();
  EXPECT_TRUE(state("main").visible);
  auto lines = sequence_lines();
  auto shown = std::find(lines.begin(), lines.end(), "[app] main window shown (ui ready (vorab))");
  auto ready = std::find(lines.begin(), lines.end(), "[startup] diagnostics ready");
  // Both iterators point into lines, so comparing them compares the order of the log lines. A
  // missing window line would give end(), which does not come before the other and fails the
  // check.
  EXPECT_LT(shown, ready);
  ASSERT_TRUE(delayed_show_waiting());
  clock_.advance(std::chrono::milliseconds(3500));
  EXPECT_TRUE(shell::testing::wait_for_threads_gone("talvero-show-ma"));
  // lines was read before the clock moved, so this counts the showings during setup; the fresh
  // read below covers the timeout.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("main window shown") != l.npos; }),
      1);
  EXPECT_THAT(sequence_lines(), Not(Contains("[app] main window shown (timeout)")));
}

TEST_F(SetupTest, AStartWithoutADisplaySaysThatDictationNeedsX11) {
  steps_.start_failure = "hotkey: hotkey listener failed to start: cannot open X display \"\"";
  run_setup();
  EXPECT_THAT(sequence_lines(), Contains("[test] start error: " + std::string(kNoDisplay)));
  ASSERT_EQ(fake_->events().size(), 1u);
  EXPECT_EQ(fake_->events()[0].payload["message"], std::string(kNoDisplay));
}

TEST(StartErrorMessage, OnlyAMissingDisplayHasItsOwnSentence) {
  // The second case has the hotkey prefix without the display text, the fourth the display text
  // without the prefix; each gets the general sentence.
  const std::pair<std::string, std::string_view> cases[] = {
      {"hotkey: hotkey listener failed to start: cannot open X display \":0\"", kNoDisplay},
      {"hotkey: hotkey listener failed to start: Resource temporarily unavailable",
       kSetupIncomplete},
      {"package: Aktives Paket 'cpu' ist nicht vollständig installiert.", kSetupIncomplete},
      {"transcribe init: cannot open X display", kSetupIncomplete},
      {"", kSetupIncomplete},
  };
  for (const auto& [failure, message] : cases) {
    EXPECT_EQ(start_error_message(failure), message) << failure;
  }
}

TEST_F(SetupTest, FailedStepsAreLoggedAndTheSequenceGoesOn) {
  steps_.rules_error = "parse: broken profile";
  // Setup then skips the start but still writes its mark, which is why tracker_starts_ stays 0
  // below.
  tracker_latch_ = true;  // a tracker runs already
  fake_->fail("set_size", "no size", "overlay");
  fake_->fail("tray", "no tray");
  run_setup();
  auto lines = sequence_lines();
  EXPECT_THAT(lines, Contains("[overlay] initial position failed: window op failed: no size"));
  EXPECT_THAT(lines, Contains("[tray] setup failed: no tray"));
  EXPECT_THAT(lines,
              Contains("[correction] learned rules could not be loaded: parse: broken profile"));
  EXPECT_THAT(lines, Contains("[startup] overlay tracker started"));
  EXPECT_THAT(lines, Contains("[startup] tray ready"));
  EXPECT_EQ(lines.back(), "[startup] shell setup finished");
  EXPECT_EQ(tracker_starts_, 0);
}

TEST_F(SetupTest, TheOverlayGoesToItsSavedPlaceOnlyWhenFreelyMovable) {
  struct Case {
    std::string settings;
    bool freely;
    std::string position_call;
  };
  // The default place on the 1920x1080 monitor follows from the overlay's size of 52x34: (1920 -
  // 52) / 2 = 934 centres it, and 1080 - 34 = 1046 puts it at the bottom edge.
  const std::vector<Case> cases = {
      {R"({"overlay_freely_movable": true, "overlay_position_x": 100, "overlay_position_y": 200})",
       true, "set_position overlay 100,200"},
      {R"({"overlay_freely_movable": false, "overlay_position_x": 100, "overlay_position_y": 200})",
       false, "set_position overlay 934,1046"},
      // The saved place lies on no monitor.
      {R"({"overlay_freely_movable": true, "overlay_position_x": 5000, "overlay_position_y": 200})",
       true, "set_position overlay 934,1046"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    start_over();
    // Written after start_over, which replaces the folders, and before the setup, which reads the
    // settings while placing the overlay.
    folders_->write("config/settings.json", c.settings);
    run_setup();
    EXPECT_EQ(flags_.overlay_freely_movable.load(), c.freely);
    EXPECT_THAT(fake_->calls(), Contains(HasSubstr(c.position_call)));
  }
}

TEST_F(SetupTest, WithoutTheOverlayAndTheMainWindowTheirStepsAreSkipped) {
  // Rebuilds the application without the two windows, so both lookups come back empty and their
  // steps return early, though the marks are still logged.
  build({}, {"correction"});
  run_setup();
  auto lines = sequence_lines();
  EXPECT_THAT(lines, Contains("[startup] overlay positioned"));
  EXPECT_EQ(lines.back(), "[startup] shell setup finished");
  EXPECT_TRUE(fake_->calls().size() <= 1u);  // at most the tray
}

TEST_F(SetupTest, TheProgramsStepsManageTheMicrophoneTestAndTheCorrectionState) {
  // Uses the program's real steps. The broken profile makes the loading fail, yet the correction
  // state is managed all the same, without rules, and the runtime start gets past its lookup and
  // fails on the package instead.
  env_.subsystems = &program_subsystems();
  folders_->write("config/profile.json", "not json");
  run_setup();
  EXPECT_NE(app().state<engine::MicMonitor>(), nullptr);
  ASSERT_NE(app().state<engine::CorrectionState>(), nullptr);
  EXPECT_TRUE(app().state<engine::CorrectionState>()->rules().empty());
  auto lines = sequence_lines();
  EXPECT_THAT(lines,
              Contains(HasSubstr("[correction] learned rules could not be loaded: parse: ")));
  EXPECT_THAT(
      lines,
      Contains("[runtime] failed to start: package: Talvero muss noch eingerichtet werden."));
}

TEST(ShowMainAtStart, BackgroundAloneKeepsTheWindowHidden) {
  // No arguments at all count as an ordinary start, since nothing asked for the background.
  EXPECT_TRUE(show_main_at_start({}));
  EXPECT_TRUE(show_main_at_start({"talvero"}));
  EXPECT_FALSE(show_main_at_start({"talvero", "--background"}));
  EXPECT_TRUE(show_main_at_start({"talvero", "--show-main", "--background"}));
  // Exact comparison: neither case nor a prefix counts.
  EXPECT_TRUE(show_main_at_start({"talvero", "--Background"}));
  EXPECT_TRUE(show_main_at_start({"talvero", "--background=1"}));
  // The miswritten switch is ignored, so --background stands alone and hides the window.
  EXPECT_FALSE(show_main_at_start({"talvero", "--background", "--Show-Main"}));
}

}  // namespace
}  // namespace talvero::shell
