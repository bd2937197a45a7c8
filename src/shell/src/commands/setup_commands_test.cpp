// The setup commands through the dispatcher on the fake shell: their arguments and answers, and
// the system profile answered from a task while the event loop stays free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>

#include "dispatching_test_app.h"
#include "talvero/bootwell/report/install_report.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

namespace talvero::shell {
namespace {

using namespace std::chrono_literals;

// The fixture adds nothing of its own; the alias gives these tests their own suite name.
class SetupCommandsTest : public shell::testing::DispatchingTestApp {};

TEST_F(SetupCommandsTest, PackageCommandsAnswerTheirObjectsAndTexts) {
  // With no choice stored yet, the active package reads as null.
  EXPECT_EQ(call("package_state_load").value["active"], nullptr);
  // 4367000000 is above 4294967295, the largest 32-bit unsigned value, so these byte counts need
  // 64-bit numbers all the way into the JSON.
  EXPECT_EQ(call("package_download_totals"),
            ok(Json{{"cpuBytes", 2517000000u}, {"nvidiaGpuBytes", 4367000000u}}));
  // Nothing is installed at this point, so the activation is refused with a text that can be shown
  // to the user.
  EXPECT_EQ(call("package_activate", {{"profile", "premium"}}),
            error(Json("Dieses Modell ist noch nicht fertig geladen.")));
  // The number already fails in the handler's `take`, which answers the call, so
  // `package_activate` itself is not reached.
  EXPECT_EQ(call("package_activate", {{"profile", 1}}),
            error(Json("invalid args `profile` for command `package_activate`: invalid type: a "
                       "number, expected a string")));

  // The stored choice starts as the other package, so the later "cpu" can only come from the
  // activation and not from a leftover value.
  folders_.install_cpu_package();
  folders_.write("config/active-package.json", R"({"active": "nvidia-gpu"})");
  // Blanks and capitals around the name are accepted: " CPU " is stored as "cpu", as the next load
  // shows.
  EXPECT_EQ(call("package_activate", {{"profile", " CPU "}}), ok(nullptr));
  auto state = call("package_state_load");
  EXPECT_EQ(state.value["active"], "cpu");
  EXPECT_EQ(state.value["cpuInstalled"], true);
  // The switch itself sends nothing; the page restarts the program.
  EXPECT_TRUE(fake_.events().empty());
}

TEST_F(SetupCommandsTest, TheSystemProfileIsAnsweredOffTheEventLoop) {
  // A stand-in nvidia-smi that answers only once the test lets it.
  testutil::TempDir bin;
  // The script loops until this file exists, so the test and not the timing decides when the
  // profile can be finished.
  const auto gate = bin / "go";
  testutil::write_file(bin / "nvidia-smi", "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                               "' ]; do sleep 0.01; done\necho 8192\n");
  ::chmod((bin / "nvidia-smi").c_str(), 0755);
  testutil::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  auto answer = fake_.invoke_async("main", "system_profile");
  // This runs the handler on the loop. It only starts the task, so the call returns although the
  // script is still waiting.
  fake_.run_pending();
  // A timeout is the expected result here: an answer within 50 ms would mean that the profile did
  // not wait for the script.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  // The loop still serves other commands meanwhile.
  EXPECT_TRUE(call("package_download_totals").ok);

  // Creating the gate ends the script's loop; it then prints 8192 and the task can answer.
  testutil::write_file(gate, "");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto profile = answer.get();
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->ok);
  // The printed figure is in MiB: 8192 / 1024 = 8.0.
  EXPECT_EQ(profile->value["dedicatedVramGb"], 8.0);
  EXPECT_TRUE(profile->value["gpuNames"].is_array());
}

TEST_F(SetupCommandsTest, TheDiagnosticsBundleIsSentFromATaskAndAnsweredWhenItEnds) {
  talvero::testing::LoopbackServer server;
  server.capture("/talvero-report/");
  // The command reads the report base when the send runs, so the variable has to be set before the
  // first invoke and stay set through the loop.
  testutil::ScopedEnv base("TALVERO_REPORT_BASE", server.url("/talvero-report/"));
  folders_.write("logs/talvero-2025-03-01.log", "[app] started\n");
  struct Case {
    int status;
    InvokeAnswer answer;
  };
  // A 204 is answered with null, a 500 with the same text the command uses when its task fails, so
  // the page sees one message for both kinds of failure.
  const std::vector<Case> cases = {
      {204, ok(nullptr)},
      {500, error(Json("Diagnose konnte nicht gesendet werden."))},
  };
  for (const auto& c : cases) {
    server.set_capture_status(c.status);
    auto answer = fake_.invoke_async("main", "diagnostics_send_bundle");
    fake_.run_pending();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << c.status;
    // The future holds an optional answer; an empty one compares unequal to the expected answer
    // and fails here too.
    EXPECT_EQ(answer.get(), c.answer) << c.status;
  }
  auto puts = server.captured();
  // Two calls make exactly two requests, so the send answered with 500 was not repeated.
  ASSERT_EQ(puts.size(), 2u);
  // Each bundle goes to a path of its own, so a later one does not replace an earlier one on the
  // server.
  EXPECT_NE(puts[0].path, puts[1].path);
  EXPECT_EQ(puts[0].header("content-type"), "application/zip");
}

TEST_F(SetupCommandsTest, TheInstallDetailsAreSentOffTheEventLoopWithTheDeviceProfile) {
  talvero::testing::LoopbackServer server;
  testutil::ScopedEnv base("TALVERO_REPORT_BASE", server.url("/talvero-report/"));
  testutil::ScopedEnv path("PATH", "/usr/bin:/bin");
  // The server's handler waits on this promise, which holds the reply back for as long as the test
  // wants to see the command pending.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler does not run on the test's thread, so both sides take this lock before they touch
  // `bodies`.
  std::mutex mu;
  std::vector<std::string> bodies;
  server.route_prefix("/talvero-report/", [&](const talvero::testing::LoopbackRequest& r) {
    released.wait();
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    return talvero::testing::LoopbackReply::status_only(200);
  });
  const auto file = folders_.local_root() / "quality/latest-install.json";
  {
    // Without a saved report the command is rejected before anything is sent; the single body
    // counted at the end confirms that no request went out here.
    auto no_report = fake_.invoke_async("main", "package_install_send_details");
    fake_.run_pending();
    ASSERT_EQ(no_report.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(no_report.get(), error(Json("Diagnose konnte nicht gesendet werden.")));
  }

  bootwell::InstallSnapshot report;
  report.run_id = std::string(32, 'c');
  report.status = bootwell::InstallStatus::kFailed;
  report.package = "cpu";
  // The report is written without a device profile, so a profile in the sent body must have been
  // filled in during the send.
  testutil::write_file(file, bootwell::install_snapshot_file_form(report));
  auto answer = fake_.invoke_async("main", "package_install_send_details");
  fake_.run_pending();
  // The reply is still held back, so the command has to be pending at this point.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(call("package_download_totals").ok);  // the loop serves others meanwhile
  // From here on the handler returns its 200, and the task can answer with null.
  release.set_value();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ok(nullptr));

  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  auto sent = bootwell::parse_install_snapshot(bodies[0]);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(sent->device.has_value());
  EXPECT_NE(sent->device->architecture, "");
  EXPECT_EQ(sent->device->talvero_version, "0.1.93");
  // The profile goes into the sent copy only: the file on disk still has the exact form written
  // above.
  EXPECT_EQ(testutil::read_file(file), bootwell::install_snapshot_file_form(report));
}

}  // namespace
}  // namespace talvero::shell
