// The install start command: the choice words, the disk check and its refusal, the record, the
// active package at the start, one thread at a time, and a refusal that does not wait for the
// report.
#include "talvero/setup/install/install_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install_test_support.h"
#include "talvero/common/thread.h"
#include "talvero/store/active_package.h"

namespace talvero::setup::testing {
namespace {

using namespace std::chrono_literals;
using store::PackageProfile;

class InstallStartTest : public InstallTest {
 protected:
  InstallStartTest()
      : start_{state_,
               app(),
               [this](PackageProfile p, bootwell::ProgressSink&,
                      const RuntimeChangeHook&) -> Status<std::string> {
                 std::unique_lock lock(mu_);
                 // Recording and waiting share one lock. The wait gives it up, so a test can call
                 // `ran()` or `release()` while the run is held.
                 ran_.push_back(p);
                 thread_name_ = current_thread_name();
                 // Read on the run's own thread, so it shows the file as the run finds it. A
                 // failed read counts as no active package.
                 active_at_run_ = store::read_active_package().value_or(std::nullopt);
                 cv_.wait(lock, [this] { return !hold_; });
                 return Unit{};
               },
               engine_,
               [this] { return free_gb_; },
               [](std::string) { return bootwell::Reporter{}; },
               [this](PackageProfile p) { return status_[static_cast<int>(p)]; },
               &clock_,
               [this](PackageProfile) { return held_gb_; }} {
    engine_->running = true;
  }
  // The run's thread uses `mu_`, `cv_` and the recorded fields through `this`, so it has to end
  // here, before those members are destroyed.
  ~InstallStartTest() override {
    release();
    EXPECT_TRUE(testutil::eventually([this] { return !state_->running(); }));
  }

  store::CommandResult start(std::string_view word) { return package_install_start(start_, word); }
  // `hold_` stays false afterwards, so later runs in the same test pass straight through unless
  // the test sets it again.
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The ASSERT leaves only this helper; after a timeout the calling test goes on.
  void finish() {
    release();
    ASSERT_TRUE(testutil::eventually([this] { return !state_->running(); }));
  }
  std::vector<PackageProfile> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  InstallStart start_;
  // Plenty for either package, so tests that are not about the disk get past the check.
  std::optional<double> free_gb_ = 100.0;
  double held_gb_ = 0.0;
  // Indexed by the enum value of the profile; entry 0 is the CPU package.
  store::PackageStatus status_[2]{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<PackageProfile> ran_;
  // This field and `active_at_run_` are written under `mu_`, but tests read them without it, so
  // read them only after `finish()`.
  std::string thread_name_;
  std::optional<PackageProfile> active_at_run_;
};

TEST_F(InstallStartTest, ChoiceWordsAreTrimmedAndFoldedAndOthersRefused) {
  struct Case {
    const char* word;
    // Not set when the word must be refused.
    std::optional<PackageProfile> profile;
  } cases[] = {{"  CPU ", PackageProfile::kCpu},
               {"compatible", PackageProfile::kCpu},
               {"PreMium", PackageProfile::kNvidiaGpu},
               {"nvidia-gpu", PackageProfile::kNvidiaGpu},
               {"gpu", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) {
    auto r = start(c.word);
    if (!c.profile) {
      ASSERT_FALSE(r.ok()) << c.word;
      EXPECT_EQ(r.error(), Json("Unbekannte Auswahl."));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.word;
    EXPECT_EQ(r.value(), Json(nullptr));
    // The next start needs an ended run: a start during a run also answers null but starts
    // nothing, and `ran().back()` would then show the previous case.
    finish();
    EXPECT_EQ(ran().back(), *c.profile) << c.word;
    EXPECT_EQ(state_->snapshot().profile, store::profile_name(*c.profile));
  }
  // Four of the six words are accepted, so a refused word has not reached the run.
  EXPECT_EQ(ran().size(), 4u);
}

TEST_F(InstallStartTest, TheRecordIsFilledAndTheRunHasItsOwnNamedThread) {
  hold_ = true;
  clock_.set_utc(UtcTime(std::chrono::milliseconds(1700000000123)));
  // Leftovers of an earlier run: the start has to clear the error but keep the last progress.
  state_->update([](InstallState::Fields& f) {
    f.error = "alt";
    f.last_progress = Json({{"percent", 40}});
  });
  ASSERT_TRUE(start("cpu").ok());
  auto f = state_->snapshot();
  EXPECT_TRUE(f.running);
  EXPECT_EQ(f.profile, "cpu");
  EXPECT_EQ(f.error, std::nullopt);
  EXPECT_FALSE(f.done);
  EXPECT_EQ(f.started_at_ms, 1700000000123u);
  EXPECT_EQ(f.last_progress, Json({{"percent", 40}}));
  // A second start while it runs changes nothing.
  EXPECT_EQ(start("nvidia-gpu").value(), Json(nullptr));
  // The ignored start answers like a successful one, so only the unchanged profile and the single
  // run below tell them apart.
  EXPECT_EQ(state_->snapshot().profile, "cpu");
  finish();
  EXPECT_EQ(ran().size(), 1u);
  // Compared in the form `kernel_thread_name` gives, since Linux keeps at most 15 characters of a
  // thread name.
  EXPECT_EQ(thread_name_, kernel_thread_name("talvero-package-install"));
  EXPECT_THAT(session_log(), ::testing::HasSubstr("[setup] in-app install started: cpu"));
}

TEST_F(InstallStartTest, TheDiskCheckRefusesTooLittleSpaceUnlessTheRuntimeIsThere) {
  struct Case {
    const char* word;
    // Not set when the free space cannot be measured, which does not block a start.
    std::optional<double> free;
    bool runtime_ready;
    std::optional<std::string> refusal;
    double held = 0.0;  // what an earlier attempt left in place
  } cases[] = {
      {"nvidia-gpu", 13.9, false,
       "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa 14 GB benötigt, frei sind "
       "14 GB."},
      {"nvidia-gpu", 14.0, false, std::nullopt},
      {"cpu", 2.5, false,
       "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa 6 GB benötigt, frei sind 2 "
       "GB."},
      {"cpu", 5.5, false,
       "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa 6 GB benötigt, frei sind 6 "
       "GB."},
      {"cpu", std::nullopt, false, std::nullopt},
      {"nvidia-gpu", 0.5, true, std::nullopt},
      // A retry after a run that filled the disk with the runtime and most of the model.
      {"cpu", 5.0, false, std::nullopt, 1.2},
      {"cpu", 2.0, false, std::nullopt, 4.5},
      {"cpu", 2.0, false,
       "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa 3 GB benötigt, frei sind 2 "
       "GB.",
       3.4},
      {"nvidia-gpu", 0.0, false, std::nullopt, 14.5},
  };
  for (const Case& c : cases) {
    free_gb_ = c.free;
    held_gb_ = c.held;
    // Both packages get the same answer, so the case does not depend on which entry is looked up.
    status_[0].runtime_ready = status_[1].runtime_ready = c.runtime_ready;
    // `ran_` grows over all cases, so each case compares with the count before its own start.
    std::size_t before = ran().size();
    auto r = start(c.word);
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Json(*c.refusal));
      EXPECT_FALSE(state_->snapshot().running);
      EXPECT_EQ(ran().size(), before);
    } else {
      ASSERT_TRUE(r.ok()) << c.word << " " << c.free.value_or(-1);
      finish();
      EXPECT_EQ(ran().size(), before + 1);
    }
  }
}

TEST_F(InstallStartTest, TheActivePackagePointsAtTheNewOneUnlessAWorkingOneIsActive) {
  ASSERT_TRUE(start("nvidia-gpu").ok());
  finish();
  // The run already sees the new package, so the file is written before the run and not after its
  // success.
  EXPECT_EQ(active_at_run_, PackageProfile::kNvidiaGpu);

  // The first start left the GPU package in the file; without this write the second could not show
  // that the CPU package is kept.
  ASSERT_TRUE(store::write_active_package(PackageProfile::kCpu).ok());
  // Being installed is what makes the active package a working one; with false the start would
  // point the file at the new package again.
  status_[0].installed = true;
  ASSERT_TRUE(start("nvidia-gpu").ok());
  finish();
  EXPECT_EQ(active_at_run_, PackageProfile::kCpu);
}

TEST_F(InstallStartTest, ARefusalDoesNotWaitForTheReport) {
  testutil::TempDir reports;
  std::atomic<bool> uploading{false};
  // Replaces the empty reporter of the fixture with a real one whose upload takes 1.5 s. A start
  // that waited for even one upload would miss the 1 s limit below.
  start_.start_reporter = [&](std::string package) {
    bootwell::ReporterSettings settings;
    settings.package = package;
    settings.upload = [&](const std::string&,
                          const bootwell::InstallSnapshot&) -> Status<std::string> {
      uploading = true;
      std::this_thread::sleep_for(1500ms);  // a black-holed report host
      return Unit{};
    };
    return bootwell::start_reporter(reports.path(), std::move(settings));
  };
  // Below the need of the CPU package, so the start is refused by the disk check.
  free_gb_ = 1.0;
  auto t0 = std::chrono::steady_clock::now();
  auto r = start("cpu");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  ASSERT_FALSE(r.ok());
  // The reporter still records the refusal once its uploads are through.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        // Polled with a wide limit, because the record may come only after slow uploads.
        std::string latest = testutil::read_file(reports / "latest-install.json");
        return latest.find("\"failed\"") != std::string::npos;
      },
      10s));
}

}  // namespace
}  // namespace talvero::setup::testing
