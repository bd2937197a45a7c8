// The resend of the latest install report against a loopback report endpoint: what is sent,
// what stays in the file, the failures and their log lines, and a new run's report written
// while the upload is under way.
#include "talvero/setup/report/send_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/store/session_log.h"
#include "testing/loopback_server.h"

namespace talvero::setup {
namespace {

using ::testing::HasSubstr;
using testutil::ScopedEnv;

// The times agree with each other: 1700000042 - 1700000000 = 42 seconds, for the run and for its
// single step. No device is set, so the file form of this report is also what a file without a
// profile must look like.
bootwell::InstallSnapshot failed_run(const std::string& run_id) {
  bootwell::InstallSnapshot s;
  s.run_id = run_id;
  s.package = "cpu";
  s.status = bootwell::InstallStatus::kFailed;
  s.stage = "download";
  s.started_at_unix_seconds = 1700000000;
  s.updated_at_unix_seconds = 1700000042;
  s.duration_seconds = 42;
  s.error = "Die Verbindung ist abgebrochen.";
  s.steps = {{"download", "Pakete werden geladen", 1700000000, 1700000042, 42}};
  return s;
}

// Leaves several fields unset on purpose or not, the comparison after parsing needs them to come
// back unset too.
bootwell::DeviceProfile test_device() {
  bootwell::DeviceProfile d;
  d.windows_version = "Debian GNU/Linux 12 (bookworm)";
  d.architecture = "x86_64";
  d.cpu_name = "Test CPU";
  d.talvero_version = "0.1.93";
  d.setup_version = "0.1.93";
  return d;
}

// Gives each test its own folders, session log and loopback server. The member order matters: dir_
// comes first because the environment members are initialised from its path, and members are
// destroyed in reverse, so the folder outlives them and the server.
class SendDetailsTest : public ::testing::Test {
 protected:
  SendDetailsTest()
      : data_env_("TALVERO_DATA_ROOT", (dir_ / "data").string()),
        local_env_("LOCALAPPDATA", (dir_ / "local").string()),
        proxy_env_("HTTP_PROXY", std::nullopt) {
    // Opened in the body, when the environment members are already in place. The standard streams
    // are left alone so that test output stays visible.
    store::open_session_log({.redirect_standard_streams = false});
    server_.capture("/talvero-report/");
  }
  // Runs before any member is destroyed, so the log is closed while its environment and folder
  // still exist.
  ~SendDetailsTest() override { store::close_session_log(); }

  // Counts the profile calls, which lets a test tell whether the machine was asked at all.
  Status<std::string> send() {
    return send_install_details({server_.url("/talvero-report/")}, [this] {
      ++profiles_made_;
      return test_device();
    });
  }
  // Has to match what report_folder() yields for the LOCALAPPDATA set above, plus the file name.
  std::filesystem::path file() const { return dir_ / "local/Talvero/quality/latest-install.json"; }
  std::string log() const {
    auto path = store::session_log_path();
    return path ? testutil::read_file(*path) : "";
  }

  testutil::TempDir dir_;
  ScopedEnv data_env_, local_env_, proxy_env_;
  testing::LoopbackServer server_;
  int profiles_made_ = 0;
};

TEST_F(SendDetailsTest, ABuildWithoutAReportHostSaysSoAndContactsNothing) {
  testutil::write_file(file(), bootwell::install_snapshot_file_form(failed_run("00aa")));
  // The second base adds a trailing dot and a port; both are stripped before the ".invalid"
  // comparison.
  for (const char* base : {"https://reports.talvero.invalid/talvero-report/",
                           "https://reports.talvero.invalid.:8443/talvero-report/"}) {
    auto sent = send_install_details({base}, [this] {
      ++profiles_made_;
      return test_device();
    });
    ASSERT_FALSE(sent.ok()) << base;
    EXPECT_EQ(sent.error(), kNoReportAddress) << base;
  }
  // Zero calls show that the host check comes before the profile is made, not just before the
  // upload.
  EXPECT_EQ(profiles_made_, 0);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("send details failed")));
  EXPECT_EQ(testutil::read_file(file()), bootwell::install_snapshot_file_form(failed_run("00aa")));
}

TEST_F(SendDetailsTest, SendsTheReportWithTheProfileAndKeepsTheFileWithoutIt) {
  auto on_disk = failed_run("00112233445566778899aabbccddeeff");
  on_disk.device = bootwell::DeviceProfile{};  // an old profile is replaced, then dropped
  testutil::write_file(file(), bootwell::install_snapshot_file_form(on_disk));

  // The second round reads the file that the first one wrote back, so it also proves that this
  // file is still a complete report.
  for (int round = 0; round < 2; ++round) {
    auto sent = send();
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  EXPECT_EQ(profiles_made_, 2);  // a fresh profile for each send
  auto puts = server_.captured();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].path, "/talvero-report/00112233445566778899aabbccddeeff.json");
  // The body is parsed and compared as a report, so the check does not depend on its text layout.
  auto uploaded = bootwell::parse_install_snapshot(puts[0].body);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  auto expected = failed_run("00112233445566778899aabbccddeeff");
  expected.device = test_device();
  EXPECT_EQ(*uploaded, expected);  // status, times, steps and error as the file had them

  // The file is compared as text with the form without a device, so even the empty profile it
  // started with must be gone.
  expected.device.reset();
  EXPECT_EQ(testutil::read_file(file()), bootwell::install_snapshot_file_form(expected));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("send details failed")));
}

TEST_F(SendDetailsTest, FailuresAreLoggedAndLeaveTheFileAlone) {
  const std::string valid = bootwell::install_snapshot_file_form(failed_run(std::string(32, 'a')));
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    int status;
    std::string logged;
  };
  // The first three cases stop before any request, the last one at the server's answer. All four
  // must give the user the same message and differ only in the log.
  const Case cases[] = {
      {"no report yet", std::nullopt, 200, "send details failed: No such file or directory"},
      {"not a report", "{\"schemaVersion\": 1}", 200, "send details failed: "},
      // the run id names the upload: one of another form never reaches the address
      {"a run id that climbs out",
       bootwell::install_snapshot_file_form(failed_run("../../upload/evil?x=0123456789abcd")), 200,
       "send details failed: runId is no run id"},
      {"the endpoint refuses", valid, 500, "send details failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that does not exist is no error for remove(), so the first case passes here too.
    std::filesystem::remove(file());
    if (c.file) testutil::write_file(file(), *c.file);
    server_.set_capture_status(c.status);
    // The captured requests add up over the cases, so each case is measured by the difference: one
    // more for status 500, none for the others.
    const auto puts_before = server_.captured().size();

    auto sent = send();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Diagnose konnte nicht gesendet werden.");
    EXPECT_THAT(log(), HasSubstr("[quality] " + c.logged));
    if (c.file) {
      EXPECT_EQ(testutil::read_file(file()), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
    EXPECT_EQ(server_.captured().size(), puts_before + (c.status == 500 ? 1 : 0));
  }
}

TEST_F(SendDetailsTest, WithoutAReportFolderNothingIsReadOrLogged) {
  // These override the fixture's values until the test ends. The server's address is a usable one,
  // so the missing folder alone decides the answer.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ASSERT_EQ(report_folder(), std::nullopt);
  auto sent = send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Kein Platz für Berichte gefunden.");
  EXPECT_EQ(profiles_made_, 0);
  EXPECT_TRUE(server_.captured().empty());
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("[quality]")));
}

// The user chose again and a new run's Reporter wrote its report while the old one was being
// sent: the new report must survive the write-back.
TEST_F(SendDetailsTest, ANewRunsReportWrittenDuringTheUploadIsKept) {
  testutil::write_file(file(),
                       bootwell::install_snapshot_file_form(failed_run(std::string(32, 'a'))));
  // Differs from the old report in run id, status and error, so the final comparison shows which
  // of the two is in the file.
  auto new_run = failed_run(std::string(32, 'b'));
  new_run.status = bootwell::InstallStatus::kRunning;
  new_run.error.reset();
  // The new report is written inside the handler, before the reply goes out. The sender is still
  // waiting then, so the overlap is certain and needs no sleeps.
  server_.route_prefix("/talvero-report/", [&](const testing::LoopbackRequest&) {
    EXPECT_TRUE(bootwell::write_latest_install(file().parent_path(), new_run).ok());
    return testing::LoopbackReply::status_only(204);
  });

  auto sent = send();
  // The send still counts as successful although its write-back had to give way.
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(testutil::read_file(file()), bootwell::install_snapshot_file_form(new_run));
}

}  // namespace
}  // namespace talvero::setup
