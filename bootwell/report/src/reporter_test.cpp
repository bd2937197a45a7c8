/*
 * The real reporter thread runs against a temporary folder, a clock set by hand and an uploader
 * that records each report. Tests send events, wait until a given number of uploads has been made,
 * and compare the uploads with the file on disk. The order matters: the clock is moved only after
 * the previous event is known to be handled where its timestamp counts. The last test replaces the
 * recorder with real HTTP uploads to a loopback server.
 */
#include "talvero/bootwell/report/reporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "talvero/bootwell/report/report_upload.h"
#include "talvero/common/testing.h"
#include "talvero/common/thread.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell {
namespace {

using namespace std::chrono_literals;

// A fixed start makes every expected timestamp an offset from it.
constexpr uint64_t kStart = 1700000000;

// Records every upload; answers from a script (then success), and can hold uploads back.
class RecordingUploader {
 public:
  Status<std::string> upload(const std::string& name, const InstallSnapshot& report) {
    std::unique_lock lock(mu_);
    names_.push_back(name);
    // Recorded before the hold below, so wait_for also counts an upload that is still being held.
    reports_.push_back(report);
    threads_.push_back(current_thread_name());
    cv_.notify_all();
    // Waiting releases the mutex, so a test can read the records or lift the hold meanwhile.
    cv_.wait(lock, [&] { return !held_; });
    bool ok = true;
    // Each upload takes one result from the front, so a script of {false} fails the first upload
    // and lets the rest succeed.
    if (!script_.empty()) {
      ok = script_.front();
      script_.erase(script_.begin());
    }
    if (ok) return Unit{};
    return err(std::string("http status 500: test"));
  }

  ReportUpload callback() {
    // The callback keeps a bare pointer to this object, which therefore has to outlive the
    // reporter thread.
    return [this](const std::string& n, const InstallSnapshot& r) { return upload(n, r); };
  }
  void script(std::vector<bool> results) {
    std::lock_guard lock(mu_);
    script_ = std::move(results);
  }
  void hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Waits until at least `n` uploads were made; false after two seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return reports_.size() >= n; });
  }
  // Returns a copy, since the reporter thread may append while the test is still reading.
  std::vector<InstallSnapshot> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<InstallSnapshot> reports_;
  std::vector<std::string> threads_;
  std::vector<bool> script_;
  bool held_ = false;
};

class ReporterTest : public ::testing::Test {
 protected:
  ReporterSettings settings() {
    ReporterSettings s;
    s.package = "cpu";
    s.upload = uploader_.callback();
    s.clock = &clock_;
    s.interval = 10s;  // no periodic upload unless a test asks for one
    s.finish_wait = 500ms;
    // A promise can be fulfilled only once, so each test may run at most one reporter to its end.
    s.on_end = [this] { ended_.set_value(); };
    return s;
  }
  Reporter start(ReporterSettings s) { return start_reporter(dir_.path(), std::move(s)); }
  Reporter start() { return start(settings()); }
  // The reporter calls on_end after its run is over, so once this returns true the file no longer
  // changes.
  bool wait_for_end() { return ended_future_.wait_for(2s) == std::future_status::ready; }
  // A missing or unreadable report gives nullopt, so tests that need one check for it or
  // dereference the result.
  std::optional<InstallSnapshot> file() {
    auto r = parse_install_snapshot(testutil::read_file(dir_ / std::string(kLatestInstallFile)));
    if (!r) return std::nullopt;
    return *r;
  }
  void set_time(uint64_t unix_seconds) {
    clock_.set_utc(UtcTime(std::chrono::seconds(unix_seconds)));
  }
  void SetUp() override { set_time(kStart); }

  testutil::TempDir dir_;
  FakeClock clock_;
  RecordingUploader uploader_;
  std::promise<void> ended_;
  // Has to stand after ended_, because members are initialized in the order of declaration.
  std::future<void> ended_future_ = ended_.get_future();
};

// Walks one run from start to success: two progress events with equal text form one step, and a
// third with a new message opens the next.
TEST_F(ReporterTest, RunGroupsProgressIntoStepsAndFinishes) {
  testutil::ScopedEnv user("USERNAME", "anna-test");
  Reporter r = start();
  ASSERT_TRUE(r.present());
  ASSERT_TRUE(uploader_.wait_for(1));
  InstallSnapshot first = uploader_.reports()[0];
  EXPECT_EQ(first.status, InstallStatus::kStarted);
  EXPECT_EQ(first.stage, "start");
  EXPECT_EQ(first.started_at_unix_seconds, kStart);
  EXPECT_TRUE(first.steps.empty());
  // Sixteen random bytes, written as two hex digits each.
  ASSERT_EQ(first.run_id.size(), 32u);
  EXPECT_EQ(first.run_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(uploader_.names()[0], first.run_id + ".json");
  // Linux keeps 15 characters of a thread name, and "talvero-reporting" has 17.
  EXPECT_EQ(uploader_.threads()[0], "talvero-reporti");

  set_time(kStart + 5);
  r.report_progress(10, 100, "download", "Lade /home/anna-test/x", 3);
  ASSERT_TRUE(uploader_.wait_for(2));  // a new step is uploaded at once
  set_time(kStart + 7);
  // Same stage and message as before, so this adds neither a step nor an upload.
  r.report_progress(50, 100, "download", "Lade /home/anna-test/x", 4);
  set_time(kStart + 9);
  r.report_progress(std::nullopt, std::nullopt, "download", "Entpacke", 5);
  // Makes sure the second step was entered at +9 before the clock moves to +20.
  ASSERT_TRUE(uploader_.wait_for(3));
  set_time(kStart + 20);
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  ASSERT_TRUE(wait_for_end());

  auto reports = uploader_.reports();
  // The start, the two new steps and the finish; the long interval keeps refreshes out of the
  // count.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].steps.size(), 1u);
  EXPECT_EQ(reports[1].bytes_downloaded, 10u);
  const InstallSnapshot& last = reports[3];
  EXPECT_EQ(last.status, InstallStatus::kSucceeded);
  EXPECT_EQ(last.updated_at_unix_seconds, kStart + 20);
  EXPECT_EQ(last.duration_seconds, 20u);
  EXPECT_EQ(last.progress_percent, 5);
  // The last progress carried no byte counts, and that replaces the earlier 50 of 100.
  EXPECT_EQ(last.bytes_downloaded, std::nullopt);
  ASSERT_EQ(last.steps.size(), 2u);
  // Entered at +5 and closed by the next step at +9, which makes 4 seconds. The second step runs
  // from +9 to the finish at +20, which makes 11.
  EXPECT_EQ(last.steps[0],
            (InstallStep{"download", "Lade <local-path>", kStart + 5, kStart + 9, 4}));
  EXPECT_EQ(last.steps[1], (InstallStep{"download", "Entpacke", kStart + 9, kStart + 20, 11}));
  EXPECT_EQ(file(), last);

  // After the end, events are dropped and the finish does not wait.
  auto t0 = std::chrono::steady_clock::now();
  r.report_progress(1, 2, "late", "late", 9);
  r.report_finish(InstallStatus::kFailed, "late");
  // Far below the 500 ms that a finish may wait when it is queued but not acknowledged.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(file(), last);
}

// The old run is closed and uploaded before the new one starts, under its own run id.
TEST_F(ReporterTest, PreviousUnfinishedRunBecomesInterruptedFirst) {
  InstallSnapshot previous;
  previous.run_id = "11111111111111111111111111111111";
  previous.package = "nvidia-gpu";
  previous.status = InstallStatus::kRunning;
  previous.stage = "packages";
  previous.started_at_unix_seconds = kStart - 100;
  previous.updated_at_unix_seconds = kStart - 50;
  previous.device = DeviceProfile{};
  // The step has no end or duration yet, so closing the run must fill in both.
  previous.steps = {{"packages", "Pakete", kStart - 60, std::nullopt, std::nullopt}};
  testutil::write_file(dir_ / "latest-install.json", install_snapshot_file_form(previous));
  Reporter r = start();
  ASSERT_TRUE(uploader_.wait_for(2));
  auto reports = uploader_.reports();
  EXPECT_EQ(uploader_.names()[0], "11111111111111111111111111111111.json");
  EXPECT_EQ(reports[0].status, InstallStatus::kInterrupted);
  EXPECT_EQ(reports[0].updated_at_unix_seconds, kStart);
  // Started 100 seconds before the current time, while its open step was entered 60 seconds
  // before.
  EXPECT_EQ(reports[0].duration_seconds, 100u);
  EXPECT_EQ(reports[0].device, std::nullopt);
  EXPECT_EQ(reports[0].steps[0].finished_at_unix_seconds, kStart);
  EXPECT_EQ(reports[0].steps[0].duration_seconds, 60u);
  EXPECT_EQ(reports[1].status, InstallStatus::kStarted);
  EXPECT_NE(reports[1].run_id, previous.run_id);
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  ASSERT_TRUE(wait_for_end());
  // The folder holds a single latest report, and the new run has replaced the interrupted one.
  EXPECT_EQ(file()->run_id, reports[1].run_id);
}

TEST_F(ReporterTest, PreviousFinishedRunIsSentAgainUnchangedWithoutDevice) {
  InstallSnapshot previous;
  previous.run_id = "22222222222222222222222222222222";
  previous.package = "cpu";
  previous.status = InstallStatus::kFailed;
  previous.error = "kaputt";
  previous.device = DeviceProfile{};
  testutil::write_file(dir_ / "latest-install.json", install_snapshot_file_form(previous));
  Reporter r = start();
  ASSERT_TRUE(uploader_.wait_for(2));
  // Equality with everything but the device also proves that times, status and error were left
  // alone.
  InstallSnapshot expected = previous;
  expected.device.reset();
  EXPECT_EQ(uploader_.reports()[0], expected);
  EXPECT_EQ(uploader_.reports()[1].status, InstallStatus::kStarted);
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  ASSERT_TRUE(wait_for_end());
}

TEST_F(ReporterTest, FailedUploadHoldsNewStepsBackUntilARefreshSucceeds) {
  // The very first upload fails, which puts the reporter into its holding state.
  uploader_.script({false});
  ReporterSettings s = settings();
  s.interval = 500ms;
  Reporter r = start(std::move(s));
  ASSERT_TRUE(uploader_.wait_for(1));
  r.report_progress(std::nullopt, std::nullopt, "runtime", "Python", 10);
  // Gives the thread time to record the step at the old time, before the clock moves.
  std::this_thread::sleep_for(50ms);
  set_time(kStart + 30);
  // The next upload is the periodic refresh (at the new time), not one for the new step.
  ASSERT_TRUE(uploader_.wait_for(2));
  // The later timestamp identifies the refresh, and the single step shows that the held event was
  // not lost.
  InstallSnapshot refreshed = uploader_.reports()[1];
  EXPECT_EQ(refreshed.updated_at_unix_seconds, kStart + 30);
  EXPECT_EQ(refreshed.steps.size(), 1u);
  r.report_progress(std::nullopt, std::nullopt, "packages", "Pakete", 20);
  ASSERT_TRUE(uploader_.wait_for(3));  // uploads for new steps are back
  EXPECT_EQ(uploader_.reports()[2].steps.size(), 2u);
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  ASSERT_TRUE(wait_for_end());
}

TEST_F(ReporterTest, FinishInABatchComesAfterItsProgressAndDropsWhatFollows) {
  ReporterSettings s = settings();
  // The first event starts this pause, and the two that follow arrive within it, so all three land
  // in one batch.
  s.settle = 300ms;
  Reporter r = start(std::move(s));
  ASSERT_TRUE(uploader_.wait_for(1));
  r.report_progress(1, 2, "download", "eins", 7);
  // Runs on its own thread because report_finish blocks until it is acknowledged, and the next
  // event must be sent before that.
  std::thread finisher([&] { r.report_finish(InstallStatus::kFailed, "Fehler in C:\\x"); });
  // Lets the finish enter the channel ahead of the late progress.
  std::this_thread::sleep_for(50ms);
  r.report_progress(1, 2, "download", "nach dem Ende", 8);
  finisher.join();
  ASSERT_TRUE(wait_for_end());
  auto last = file();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, InstallStatus::kFailed);
  EXPECT_EQ(last->error, "Fehler in <local-path>");
  ASSERT_EQ(last->steps.size(), 1u);
  EXPECT_EQ(last->steps[0].message, "eins");
  // The late event carried 8, so 7 shows that it was never applied.
  EXPECT_EQ(last->progress_percent, 7);
}

// No progress is ever sent, so stage and percentage keep the values the report began with.
TEST_F(ReporterTest, RefusedRunGoesFromStartedToFailedWithNoSteps) {
  Reporter r = start();
  r.report_failure("Auf deinem PC ist zu wenig Speicherplatz frei.");
  ASSERT_TRUE(wait_for_end());
  auto last = file();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, InstallStatus::kFailed);
  EXPECT_EQ(last->stage, "start");
  EXPECT_EQ(last->progress_percent, 0);
  EXPECT_EQ(last->bytes_downloaded, std::nullopt);
  EXPECT_TRUE(last->steps.empty());
  EXPECT_EQ(last->error, "Auf deinem PC ist zu wenig Speicherplatz frei.");
  // An empty list is still written as an array and not left out.
  EXPECT_NE(testutil::read_file(dir_ / "latest-install.json").find("\"steps\": []"),
            std::string::npos);
}

TEST_F(ReporterTest, FinishWaitsNoLongerThanItsLimit) {
  Reporter r = start();
  ASSERT_TRUE(uploader_.wait_for(1));
  // The finish upload now blocks, and the acknowledgement that follows it cannot arrive in time.
  uploader_.hold(true);
  auto t0 = std::chrono::steady_clock::now();
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The configured limit is 500 ms; the lower bound sits slightly below it to allow for timer
  // inaccuracy.
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1500ms);
  // The thread is still inside the held upload and could not end without this.
  uploader_.hold(false);
  ASSERT_TRUE(wait_for_end());
}

TEST_F(ReporterTest, SentFailureReturnsAtOnceAndIsStillRecorded) {
  Reporter r = start();
  ASSERT_TRUE(uploader_.wait_for(1));
  uploader_.hold(true);
  auto t0 = std::chrono::steady_clock::now();
  r.send_failure("Kein Platz auf /home/someone/.local/share");
  // A call that waited for the acknowledgement would take the full 500 ms here, since the upload
  // is held.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  uploader_.hold(false);
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(file()->status, InstallStatus::kFailed);
  EXPECT_EQ(file()->error, "Kein Platz auf <local-path>");
}

TEST_F(ReporterTest, ReleasingEveryHandleEndsTheThreadQuietly) {
  {
    Reporter r = start();
    // Both handles share one channel, so it stays open until the inner block has released both.
    Reporter copy = r;
    ASSERT_TRUE(uploader_.wait_for(1));
    copy.report_progress(std::nullopt, std::nullopt, "runtime", "Python", 10);
    ASSERT_TRUE(uploader_.wait_for(2));
  }
  ASSERT_TRUE(wait_for_end());
  // Closing the channel adds no upload, and the status stays running, which the next start would
  // turn into interrupted.
  EXPECT_EQ(uploader_.reports().size(), 2u);
  EXPECT_EQ(file()->status, InstallStatus::kRunning);
}

// Neither a progress nor a failure call may block, upload or touch the disk when no folder is
// given.
TEST_F(ReporterTest, AbsentWithoutAReportFolder) {
  Reporter r = start_reporter(std::nullopt, settings());
  EXPECT_FALSE(r.present());
  auto t0 = std::chrono::steady_clock::now();
  r.report_progress(1, 2, "a", "b", 3);
  r.report_failure("x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(uploader_.reports().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST(UnixNow, WholeSecondsAndZeroBefore1970) {
  FakeClock clock;
  // The 999 milliseconds are cut off, not rounded up.
  clock.set_utc(UtcTime(std::chrono::milliseconds(1700000000999)));
  EXPECT_EQ(unix_now(clock), 1700000000u);
  clock.set_utc(UtcTime(-std::chrono::seconds(5)));
  EXPECT_EQ(unix_now(clock), 0u);
}

TEST(ReporterOverLoopback, UploadsEveryReportToTheServer) {
  testutil::TempDir dir;
  talvero::testing::LoopbackServer server;
  server.capture("/talvero-report/");
  ReportEndpoint endpoint{server.url("/talvero-report/")};
  ReporterSettings s;
  s.package = "nvidia-gpu";
  // Captures the endpoint by value, so the callback does not depend on a local variable of this
  // test.
  s.upload = [endpoint](const std::string& name, const InstallSnapshot& report) {
    return upload_install_report(endpoint, name, report);
  };
  s.interval = 200ms;
  s.finish_wait = 2s;
  Reporter r = start_reporter(dir.path(), std::move(s));
  r.report_progress(1, 10, "download", "Lade", 1);
  r.report_finish(InstallStatus::kSucceeded, std::nullopt);
  // Needs no further wait, because report_finish returns on an acknowledgement that is sent after
  // the final upload.
  auto captured = server.captured();
  // Only a lower bound, since refreshes every 200 ms may add uploads.
  ASSERT_GE(captured.size(), 2u);
  auto last = parse_install_snapshot(captured.back().body);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->status, InstallStatus::kSucceeded);
  EXPECT_EQ(captured.back().path, "/talvero-report/" + last->run_id + ".json");
  // The name comes from the run id alone, so the uploads of one run share a path.
  EXPECT_EQ(captured.front().path, captured.back().path);
}

}  // namespace
}  // namespace talvero::bootwell
