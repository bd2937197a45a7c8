/*
 * Drives the progress sink with a fake clock and a fake shell, and checks the three places an
 * update goes: the event, the shared state and the reporter. Time moves only when a test advances
 * it, so the limits of the throttle are met to the millisecond.
 */
#include "talvero/setup/install/setup_progress.h"

#include <gtest/gtest.h>

#include <optional>

#include "install_test_support.h"
#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"

namespace talvero::setup {
namespace {

using namespace std::chrono_literals;
using bootwell::progress_update;
using bootwell::ProgressUpdate;

class SetupProgressTest : public ::testing::Test {
 protected:
  // The sink shares the state and the clock of this fixture, so a test can move the time and read
  // the state after an emit. By default it gets an empty reporter.
  SetupProgressSink sink(std::string profile, bootwell::Reporter reporter = {}) {
    return SetupProgressSink(bootwell::download_plan(profile), std::move(reporter), state_,
                             shell_.app(), clock_);
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : shell_.fake.events()) {
      if (e.event == "setup:progress") out.push_back(e.payload);
    }
    return out;
  }

  platform::shell::FakeShellApp shell_;
  std::shared_ptr<InstallState> state_ = std::make_shared<InstallState>();
  FakeClock clock_;
};

// The overall bytes come from the plan and not from the bare percentage: at 10 percent they are
// 60869565, while a tenth of the total would be 251700000.
TEST_F(SetupProgressTest, FillsOverallBytesStoresEveryUpdateAndSendsSortedKeys) {
  SetupProgressSink s = sink("cpu");
  s.emit(progress_update("packages", "Pakete werden geladen.", 10, std::nullopt));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(to_compact_json(events()[0]),
            R"({"bytesDone":null,"bytesTotal":null,"detail":null,"downloadCount":null,)"
            R"("downloadIndex":null,"message":"Pakete werden geladen.",)"
            R"("overallBytesDone":60869565,"overallBytesTotal":2517000000,"percent":10,)"
            R"("percentCeiling":25,"stage":"packages"})");
  EXPECT_EQ(to_compact_json(*state_->snapshot().last_progress), to_compact_json(events()[0]));

  // A step's own overall numbers are always replaced.
  ProgressUpdate u = progress_update("packages", "x", 255, "d");
  u.overall_bytes_done = 1;
  u.overall_bytes_total = 2;
  u.percent_ceiling = 3;
  // Both updates have the same stage, so without this step the second would be held back and
  // `back()` would still be the first event.
  clock_.advance(200ms);
  s.emit(u);
  const Json last = events().back();
  EXPECT_EQ(last["percentCeiling"], 100);
  EXPECT_EQ(last["overallBytesDone"], 2517000000u);
  EXPECT_EQ(last["overallBytesTotal"], 2517000000u);
}

// Counted from the start, the updates come at 0, 100, 150, 299, 300, 301 and 450 ms, and events go
// out at 0, 150, 300 and 450. The one at 300 is only 150 ms after the last by chance; the stage
// change alone would send it.
TEST_F(SetupProgressTest, ThrottleHoldsBackSameStageWithin150Ms) {
  struct Step {
    std::chrono::milliseconds after;  // since the previous update
    const char* stage;
    uint8_t percent;
    bool sent;
  };
  const Step steps[] = {
      {0ms, "download", 1, true},     // the first update of a run is always sent
      {100ms, "download", 2, false},  // same stage, 100 ms after the last event
      {50ms, "download", 3, true},    // 150 ms after the last event
      {149ms, "download", 4, false},
      {1ms, "runtime", 5, true},  // a stage change goes at once
      {1ms, "runtime", 6, false},
      {149ms, "runtime", 7, true},  // 150 ms since the last sent one, not the held-back one
  };
  SetupProgressSink s = sink("nvidia-gpu");
  std::size_t sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.percent);
    clock_.advance(step.after);
    s.emit(progress_update(step.stage, "m", step.percent, std::nullopt));
    if (step.sent) ++sent;
    // Checked after every step, so an event sent too early cannot make up for one missing later.
    ASSERT_EQ(events().size(), sent);
    // Held back or not, the state always has the newest update.
    EXPECT_EQ((*state_->snapshot().last_progress)["percent"], step.percent);
  }
}

TEST_F(SetupProgressTest, ReporterGetsEveryUpdateWithTheDownloadsOwnBytes) {
  testutil::TempDir dir;
  std::mutex mu;
  std::vector<bootwell::InstallSnapshot> uploads;
  bootwell::ReporterSettings settings;
  settings.package = "cpu";
  settings.interval = 10s;
  settings.upload = [&](const std::string&,
                        const bootwell::InstallSnapshot& r) -> Status<std::string> {
    // Uploads may come from the reporter's own thread, so the list is written and read under a
    // lock.
    std::lock_guard lock(mu);
    uploads.push_back(r);
    return Unit{};
  };
  bootwell::Reporter reporter = bootwell::start_reporter(dir.path(), std::move(settings));
  // The sink gets a copy, and the test finishes through the original; both have to stand for the
  // same report.
  SetupProgressSink s = sink("cpu", reporter);
  ProgressUpdate first = progress_update("download", "Lade", 1, std::nullopt);
  first.bytes_done = 10;
  first.bytes_total = 100;
  s.emit(first);
  ProgressUpdate held = first;
  held.bytes_done = 20;  // same stage 0 ms later: no event, but reported
  held.percent = 2;
  s.emit(held);
  EXPECT_EQ(events().size(), 1u);
  // The final upload must be through when this returns, as the checks below do not wait.
  reporter.report_finish(bootwell::InstallStatus::kSucceeded, std::nullopt);
  std::lock_guard lock(mu);
  ASSERT_FALSE(uploads.empty());
  const bootwell::InstallSnapshot& last = uploads.back();
  // The 20 bytes come from the update that sent no event, so reporting has to happen before the
  // throttle returns early.
  EXPECT_EQ(last.bytes_downloaded, 20u);
  // The total of the download itself, not the 2517000000 bytes of the whole plan.
  EXPECT_EQ(last.bytes_total, 100u);
  EXPECT_EQ(last.progress_percent, 2);
  // Two updates of one stage make one step.
  EXPECT_EQ(last.steps.size(), 1u);
}

TEST_F(SetupProgressTest, FailedEventSendIsIgnored) {
  // Makes each emit of the fake shell fail, as when there is no window to receive it.
  shell_.fake.fail("emit", "no windows");
  SetupProgressSink s = sink("cpu");
  s.emit(progress_update("download", "Lade", 1, std::nullopt));
  EXPECT_TRUE(events().empty());
  // The state is stored before the send, so a status query still finds the update the event could
  // not deliver.
  EXPECT_TRUE(state_->snapshot().last_progress.has_value());
}

}  // namespace
}  // namespace talvero::setup
