// The install thread's run and completion with a stand-in pipeline and engine: the record, the
// events, the log lines and the wait for the model on a fake clock.
#include "talvero/setup/install/install_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install_test_support.h"
#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"

namespace talvero::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The expected texts are spelled out here instead of being taken from setup_error_message, so a
// changed wording there fails these tests.
constexpr char kRuntimeMessage[] =
    "Die Erkennung ist nicht gestartet. Starte Talvero neu — die geladenen Dateien bleiben "
    "erhalten.";
constexpr char kConnectionMessage[] =
    "Die Verbindung wurde unterbrochen. Prüfe dein Internet und versuche es erneut — Talvero "
    "macht dort weiter, wo es aufgehört hat.";
constexpr char kDiskMessage[] =
    "Auf deinem PC ist zu wenig Speicherplatz frei. Schaffe etwas Platz und versuche es erneut.";
constexpr char kGenericMessage[] =
    "Die Einrichtung konnte nicht abgeschlossen werden. Versuche es erneut — Talvero macht dort "
    "weiter, wo es aufgehört hat.";

// Calls run_package_install directly on the test's thread, so state, events and log lines are
// final once run() returns.
class InstallRunTest : public InstallTest {
 protected:
  // Leaves the pipeline's hook unused, so no install mark is written in the tests that go through
  // here.
  void run(Status<std::string> outcome,
           store::PackageProfile profile = store::PackageProfile::kCpu) {
    // Set by hand, as package_install_start does before it spawns the thread. Without it, the
    // later check that running is false would prove nothing.
    state_->update([](InstallState::Fields& f) { f.running = true; });
    InstallRun r{
        app(),
        {},
        state_,
        profile,
        [outcome](store::PackageProfile, bootwell::ProgressSink& sink, const RuntimeChangeHook&) {
          // One update at 98 percent, which tells the stored progress apart from the model wait's
          // updates at 99.
          sink.emit(
              bootwell::progress_update("install", "Installation wird abgeschlossen.", 98, {}));
          return outcome;
        },
        engine_,
        &clock_};
    run_package_install(std::move(r));
  }

  // The events of the run's end: exactly one of done and error.
  void expect_error(const std::string& message) {
    // Counts the events recorded since they were last forgotten, so a test with several runs has
    // to call forget_events before each.
    EXPECT_THAT(events("setup:done"), ::testing::IsEmpty());
    // The assertion leaves just this helper, not the calling test, and guards the index on the
    // next line.
    ASSERT_EQ(events("setup:error").size(), 1u);
    EXPECT_EQ(events("setup:error")[0], Json({{"message", message}}));
    auto f = state_->snapshot();
    EXPECT_FALSE(f.running);
    EXPECT_FALSE(f.done);
    EXPECT_EQ(f.error, message);
  }

  std::vector<Json> wait_updates() {
    std::vector<Json> out;
    for (const Json& p : events("setup:progress")) {
      // Keeps the updates of the model wait; the pipeline's own update at 98 falls out.
      if (p["percent"] == 99) out.push_back(p);
    }
    return out;
  }
};

TEST_F(InstallRunTest, APipelineFailureIsWordedForTheUserAndLoggedAsItIs) {
  // "download", "http" and "timeout" are all in this text, and one of them is enough for the
  // connection message.
  run(err(std::string("Download failed: http timeout")));
  expect_error(kConnectionMessage);
  // A failed pipeline returns before the completion, so the engine is not touched.
  EXPECT_EQ(engine_->starts, 0);
  EXPECT_THAT(session_log(),
              HasSubstr("[setup] in-app install failed: Download failed: http timeout"));
  // The closing update of the pipeline stays as the last progress.
  EXPECT_EQ((*state_->snapshot().last_progress)["percent"], 98);
}

TEST_F(InstallRunTest, AFirstInstallStartsTheEngineAndWaitsForItsModel) {
  engine_->ready_after = 3;
  run(Unit{}, store::PackageProfile::kNvidiaGpu);
  EXPECT_EQ(engine_->starts, 1);
  ASSERT_EQ(events("setup:done").size(), 1u);
  EXPECT_EQ(events("setup:done")[0], Json({{"startedInline", true}}));
  auto waits = wait_updates();
  // The wait sends one update after each status read that is not ready, so three updates mean that
  // the fourth read found the model ready.
  ASSERT_EQ(waits.size(), 3u);
  // Compared as text, which also pins the order of the keys and the explicit nulls.
  EXPECT_EQ(to_compact_json(waits[0]),
            R"({"bytesDone":null,"bytesTotal":null,"message":"Die Erkennung wird geladen.",)"
            R"("percent":99,"percentCeiling":99,"stage":"model"})");
  // Neither stored nor reported.
  EXPECT_EQ((*state_->snapshot().last_progress)["percent"], 98);
  auto f = state_->snapshot();
  EXPECT_TRUE(f.done);
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.error, std::nullopt);
  // The run was for the GPU package, so this shows that the run's own profile is written.
  EXPECT_EQ(store::read_active_package().value(), store::PackageProfile::kNvidiaGpu);
  std::string log = session_log();
  EXPECT_THAT(log, HasSubstr("[setup] runtime started inline after install"));
  EXPECT_THAT(log, HasSubstr("[setup] in-app install finished"));
}

TEST_F(InstallRunTest, ARunningEngineIsLeftAlone) {
  // start_engine_inline returns at its first test: no start, no wait, no error, and startedInline
  // is false in the done event.
  engine_->running = true;
  run(Unit{});
  EXPECT_EQ(engine_->starts, 0);
  EXPECT_THAT(wait_updates(), ::testing::IsEmpty());
  ASSERT_EQ(events("setup:done").size(), 1u);
  EXPECT_EQ(events("setup:done")[0], Json({{"startedInline", false}}));
  EXPECT_TRUE(state_->snapshot().done);
}

// One case for each way start_engine_inline can fail. The errors differ, but all contain "runtime
// start" and so end in the same user message.
TEST_F(InstallRunTest, EngineFailuresEndWithTheRuntimeMessage) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    const char* logged;
  } cases[] = {
      {"no correction state", [](FakeEngine& e) { e.corrections = false; },
       "completion failed: inline runtime start failed: correction state missing"},
      {"start fails", [](FakeEngine& e) { e.start_error = "hotkey: grab failed"; },
       "completion failed: inline runtime start failed: hotkey: grab failed"},
      {"status error", [](FakeEngine& e) { e.status_error = "sidecar silent"; },
       "completion failed: runtime start failed: sidecar silent"},
      {"never ready", [](FakeEngine&) {},
       "completion failed: runtime start timed out while "
       "loading the model"},
  };
  for (const Case& c : cases) {
    // Events of the case before would break the count of exactly one error in expect_error.
    forget_events();
    // A fresh engine, so that the settings of one case do not reach the next.
    engine_ = std::make_shared<FakeEngine>();
    c.setup(*engine_);
    // The fake clock runs on from case to case, so the wait is measured from here and not from
    // zero.
    MonoTime t0 = clock_.mono_now();
    run(Unit{});
    expect_error(kRuntimeMessage);
    // The logged texts differ from case to case, so a line left by an earlier case can't satisfy a
    // later one.
    EXPECT_THAT(session_log(), HasSubstr(c.logged)) << c.name;
    // Of the four failures, this is the one that sets a start error on the engine, and it is the
    // fixed text, not "hotkey: grab failed".
    if (std::string(c.name) == "start fails") {
      EXPECT_EQ(engine_->recorded_error, "Talvero muss noch eingerichtet werden.");
    }
    if (std::string(c.name) == "never ready") {
      EXPECT_GE(clock_.mono_now() - t0, std::chrono::seconds(240));
      EXPECT_LT(clock_.mono_now() - t0, std::chrono::milliseconds(240700));
      // Updates go out at 0, 0.7, 1.4 and so on up to 239.4 seconds, which makes 343. The next
      // poll, at 240.1 seconds, finds the limit of 240 passed and gives up without another update.
      EXPECT_EQ(wait_updates().size(), 343u);  // one every 700 ms
    }
  }
  // The package stays installed and active for the next program start.
  EXPECT_EQ(store::read_active_package().value(), store::PackageProfile::kCpu);
  // Written by start_engine_inline itself in the first case, besides the completion line checked
  // in the loop.
  EXPECT_THAT(session_log(), HasSubstr("inline runtime start skipped: correction state missing"));
}

// The mark goes in when the pipeline says it is about to change the runtime; only a completed
// run clears it, so a run that failed after that point leaves the package not installed, and one
// that failed before leaves it as it was.
TEST_F(InstallRunTest, TheInstallMarkStandsFromTheRuntimeChangeAndOnlyACompletedRunClearsIt) {
  const auto mark = store::install_mark_path(store::PackageProfile::kCpu);
  struct Case {
    const char* name;
    bool changes_runtime;
    Status<std::string> outcome;
    bool mark_after;
  } cases[] = {
      {"failed at its first download", false, err(std::string("Download failed: offline")), false},
      {"failed after changing the runtime", true, err(std::string("install packages: exit 2")),
       true},
      {"completed", true, Unit{}, false},
  };
  // With the engine already running, the completion ends without a start or a wait, and the result
  // hangs on the mark alone.
  engine_->running = true;
  for (const Case& c : cases) {
    std::error_code ec;
    // The second case leaves its mark behind, so it is removed before each case. The error code
    // keeps a missing file from throwing.
    std::filesystem::remove(mark, ec);
    // Starts out true, so a pipeline that was not called at all fails the check below.
    bool marked_before = true;
    bool marked_after_hook = false;
    state_->update([](InstallState::Fields& f) { f.running = true; });
    run_package_install(InstallRun{app(),
                                   {},
                                   state_,
                                   store::PackageProfile::kCpu,
                                   [&](store::PackageProfile, bootwell::ProgressSink&,
                                       const RuntimeChangeHook& before_change) {
                                     marked_before = std::filesystem::exists(mark);
                                     if (c.changes_runtime) {
                                       // Hands the hook's error on as the run's outcome, the way a
                                       // pipeline has to stop when the mark can't be written.
                                       if (auto marked = before_change(); !marked) return marked;
                                       marked_after_hook = std::filesystem::exists(mark);
                                     }
                                     return c.outcome;
                                   },
                                   engine_,
                                   &clock_});
    EXPECT_FALSE(marked_before) << c.name;
    EXPECT_EQ(marked_after_hook, c.changes_runtime) << c.name;
    // The first case never writes the mark, the second keeps it because a failed run returns
    // before the clearing, and the third has it cleared by the completion.
    EXPECT_EQ(std::filesystem::exists(mark), c.mark_after) << c.name;
  }
  // The state is shared by the three cases, and only the completed one sets done.
  EXPECT_TRUE(state_->snapshot().done);
}

TEST_F(InstallRunTest, AnInstallMarkThatCannotBeWrittenFailsTheRunBeforeTheRuntimeChanges) {
  // Puts a plain file where the mark's folder belongs, so nothing can be created beneath it and
  // writing the mark fails.
  testutil::write_file(store::install_mark_path(store::PackageProfile::kCpu).parent_path(), "");
  bool changed = false;
  state_->update([](InstallState::Fields& f) { f.running = true; });
  run_package_install(InstallRun{
      app(),
      {},
      state_,
      store::PackageProfile::kCpu,
      [&](store::PackageProfile, bootwell::ProgressSink&, const RuntimeChangeHook& before_change) {
        if (auto marked = before_change(); !marked) return marked;
        changed = true;
        return Status<std::string>(Unit{});
      },
      engine_,
      &clock_});
  EXPECT_FALSE(changed);
  expect_error(kGenericMessage);
  // Checks the text up to the colon; what follows is the reason from the store.
  EXPECT_THAT(session_log(),
              HasSubstr("[setup] in-app install failed: install mark not written: "));
}

// The words are looked up anywhere in the lower-cased text, so "DOWNLOAD failed" and even a path
// with "Downloads" get the connection message, and "Speicherplatz" matches by "speicher". A text
// without a listed word, the empty one included, falls through to the generic message.
TEST(SetupErrorMessage, TheFirstMatchingRuleWins) {
  struct Case {
    const char* error;
    const char* message;
  } cases[] = {
      {"runtime start timed out while loading the model", kRuntimeMessage},
      {"DOWNLOAD failed", kConnectionMessage},
      {"Installationswerkzeug konnte nicht geladen werden: http status 404", kConnectionMessage},
      {"reading C:\\Users\\x\\Downloads\\a", kConnectionMessage},
      {"Nicht genug Speicherplatz", kDiskMessage},
      {"No space left on device", kDiskMessage},
      {"Sicherheitsstopp: Installationsordner liegt nicht im Talvero-Bereich.", kGenericMessage},
      {"", kGenericMessage},
  };
  for (const Case& c : cases) EXPECT_EQ(setup_error_message(c.error), c.message) << c.error;
}

}  // namespace
}  // namespace talvero::setup::testing
