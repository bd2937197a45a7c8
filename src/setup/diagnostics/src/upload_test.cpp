// The diagnostics upload against a loopback report endpoint: the PUT, its name and body,
// answers that count as failure, an endpoint that never answers, and no proxy.
#include "talvero/setup/diagnostics/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "talvero/common/testing.h"
#include "talvero/platform/process.h"
#include "talvero/store/session_log.h"
#include "testing/loopback_server.h"

namespace talvero::setup::diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::ScopedEnv;

class UploadTest : public ::testing::Test {
 protected:
  // The log opens in the constructor body, after the member initialisers, so TALVERO_DATA_ROOT
  // already points into the temporary folder by then.
  UploadTest()
      : data_env_("TALVERO_DATA_ROOT", (dir_ / "data").string()),
        proxy_env_("HTTP_PROXY", std::nullopt) {
    store::open_session_log({.redirect_standard_streams = false});
    server_.capture("/talvero-report/");
  }
  // The body runs before the members are destroyed, so the log is closed while its folder and
  // environment still stand.
  ~UploadTest() override { store::close_session_log(); }

  Status<std::string> send(std::chrono::milliseconds limit = 30s) {
    return send_diagnostics(dir_ / "data", dir_ / "local", server_.url("/talvero-report/"), limit);
  }
  // The file is read anew at each call, so lines written by a send just before are seen.
  std::string log() const {
    auto path = store::session_log_path();
    return path ? testutil::read_file(*path) : "";
  }

  // The order matters: data_env_ is initialised from dir_, so dir_ must be declared first.
  testutil::TempDir dir_;
  ScopedEnv data_env_, proxy_env_;
  testing::LoopbackServer server_;
};

// Both 200 and 204 must count as success, and the two sends together show that the name is made
// per send.
TEST_F(UploadTest, EachSendPutsARealZipUnderAFreshName) {
  testutil::write_file(dir_ / "data/logs/talvero-2025-03-01.log", "[app] started\n");
  for (int status : {200, 204}) {
    server_.set_capture_status(status);
    auto sent = send();
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
  }
  auto puts = server_.captured();
  // This has to stop the test on a mismatch, since puts[0] and puts[1] are indexed below.
  ASSERT_EQ(puts.size(), 2u);
  // regex_match must cover the whole path, so a doubled slash or an extra suffix would fail too.
  const std::regex name("/talvero-report/diagnose-[0-9a-f]{32}\\.zip");
  for (const auto& put : puts) {
    EXPECT_EQ(put.method, "PUT");
    EXPECT_TRUE(std::regex_match(put.path, name)) << put.path;
    EXPECT_EQ(put.header("content-type"), "application/zip");
  }
  EXPECT_NE(puts[0].path, puts[1].path);

  // The received body is listed by the separate unzip program, which must be installed, so the
  // archive is not judged by the code that wrote it. -Z1 prints one entry name per line in archive
  // order, which lets StartsWith check that the summary is the first entry.
  const auto zip = dir_ / "sent.zip";
  testutil::write_file(zip, puts[0].body);
  platform::Command unzip{.program = "unzip", .args = {"-Z1", zip.string()}};
  unzip.std_out = platform::Stdio::kPipe;
  auto child = platform::system_process_spawner().spawn(unzip);
  ASSERT_TRUE(child.ok());
  auto listing = platform::wait_with_output(**child);
  ASSERT_TRUE(listing.ok());
  EXPECT_THAT(listing->std_out, ::testing::StartsWith("diagnose/summary.json\n"));
  EXPECT_THAT(listing->std_out, HasSubstr("logs/talvero-2025-03-01.log\n"));
}

// The caller gets the same sentence for every cause, and only the log tells them apart. The log is
// not cleared between cases, but each expected line differs, so an earlier case cannot satisfy a
// later one. The server that never answers gets a 300 ms limit to keep the wait short.
TEST_F(UploadTest, AFailedRequestIsLoggedAndAnsweredWithTheUsersText) {
  struct Case {
    int status;
    std::chrono::milliseconds limit;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {500, 30s, "[diagnose] upload failed: http status 500"},
      {404, 30s, "[diagnose] upload failed: http status 404"},
      {testing::LoopbackServer::kNeverAnswer, 300ms, "[diagnose] upload failed: http timeout"},
  };
  for (const auto& c : cases) {
    server_.set_capture_status(c.status);
    auto sent = send(c.limit);
    ASSERT_FALSE(sent.ok()) << c.status;
    EXPECT_EQ(sent.error(), "Diagnose konnte nicht gesendet werden.");
    EXPECT_THAT(log(), HasSubstr(c.logged));
  }
}

// The fixture unset HTTP_PROXY; here both variables name a live proxy that records its requests.
// One PUT at the report server and none at the proxy shows that the client went direct.
TEST_F(UploadTest, NoProxyIsUsedWhateverTheEnvironmentSays) {
  testing::LoopbackServer proxy({.proxy = true});
  ScopedEnv http_proxy("HTTP_PROXY", proxy.base_url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
  EXPECT_TRUE(send().ok());
  EXPECT_EQ(server_.captured().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The reserved ".invalid" domain is not accepted as a real host. The refusal comes before the
// bundle and the request, so even with a log file to send there is no "[diagnose]" line.
TEST_F(UploadTest, ABuildWithoutReportHostSaysSoAndSendsNothing) {
  testutil::write_file(dir_ / "data/logs/talvero-2025-03-01.log", "[app] started\n");
  auto sent = send_diagnostics(dir_ / "data", dir_ / "local",
                               "https://reports.talvero.invalid/talvero-report/");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "In dieser Version ist keine Adresse für Diagnosen hinterlegt.");
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("[diagnose]")));
  EXPECT_TRUE(server_.captured().empty());
}

TEST(ArchiveNameTest, NamesAreFreshAndOfTheFixedShape) {
  const std::string a = diagnostics_archive_name(), b = diagnostics_archive_name();
  EXPECT_TRUE(std::regex_match(a, std::regex("diagnose-[0-9a-f]{32}\\.zip"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace talvero::setup::diagnostics
