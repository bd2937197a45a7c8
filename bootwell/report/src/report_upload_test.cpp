/*
 * Reports are uploaded to a server on the loopback interface, which records what arrives. The
 * tests cover the request itself, how a response status maps to success or failure, the time
 * limit, and that proxy variables have no effect.
 */
#include "talvero/bootwell/report/report_upload.h"

#include <gtest/gtest.h>

#include <chrono>

#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell {
namespace {

using talvero::testing::LoopbackServer;
using testutil::ScopedEnv;

// Fixed values make two calls return equal reports, so a test can build the expected body by
// calling this again.
InstallSnapshot report() {
  InstallSnapshot s;
  s.run_id = "0123456789abcdef0123456789abcdef";
  s.package = "cpu";
  s.started_at_unix_seconds = 1700000000;
  s.updated_at_unix_seconds = 1700000000;
  return s;
}

ReportEndpoint endpoint_of(const LoopbackServer& server) {
  return {server.url("/talvero-report/"), server.ca_file()};
}

// Runs over plain HTTP and over TLS; endpoint_of passes the server's CA file along, which the
// client needs to accept its certificate.
TEST(InstallReportUpload, PutsTheCompactFormUnderTheName) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LoopbackServer server({.tls = tls});
    server.capture("/talvero-report/");
    InstallSnapshot with_device = report();
    with_device.device = DeviceProfile{};
    // Both reports share one run id and so one path; the checks below tell them apart by arrival
    // order.
    for (const InstallSnapshot& s : {report(), with_device}) {
      auto r = upload_install_report(endpoint_of(server), s.run_id + ".json", s);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    auto got = server.captured();
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].method, "PUT");
      EXPECT_EQ(got[i].path, "/talvero-report/0123456789abcdef0123456789abcdef.json");
      EXPECT_EQ(got[i].header("content-type"), "application/json");
    }
    EXPECT_EQ(got[0].body, install_snapshot_upload_form(report()));
    // A report without a device leaves the key out altogether, whereas a missing error is written
    // as null.
    EXPECT_EQ(got[0].body.find("\"device\""), std::string::npos);
    EXPECT_EQ(got[1].body, install_snapshot_upload_form(with_device));
    EXPECT_NE(got[1].body.find("\"error\":null,\"device\":{"), std::string::npos);
  }
}

TEST(InstallReportUpload, StatusBelow400IsSuccess) {
  LoopbackServer server;
  struct Case {
    int status;
    bool ok;
  };
  // The same server is given a new status for each case.
  for (const Case c : {Case{200, true}, Case{204, true}, Case{404, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    server.capture("/talvero-report/", c.status);
    auto r = upload_install_report(endpoint_of(server), "r.json", report());
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // The error carries both the status and the full URL, for example "http status 404: "
      // followed by the address.
      EXPECT_EQ(r.error(), "http status " + std::to_string(c.status) + ": " +
                               server.url("/talvero-report/r.json"));
    }
  }
}

// The request does arrive, as the count at the end shows; only the answer is missing.
TEST(InstallReportUpload, ServerThatNeverAnswersFailsAfterThreeSeconds) {
  LoopbackServer server;
  server.capture("/talvero-report/", LoopbackServer::kNeverAnswer);
  auto t0 = std::chrono::steady_clock::now();
  auto r = upload_install_report(endpoint_of(server), "r.json", report());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("http timeout: ", 0), 0u) << r.error();
  // The bounds leave room around three seconds: slightly early timers and slow machines still
  // pass, an immediate failure does not.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
  EXPECT_EQ(server.captured().size(), 1u);
}

// The proxy is a real listening server, so a client that followed the variables would leave a
// request there.
TEST(InstallReportUpload, ProxyVariablesAreNotConsulted) {
  LoopbackServer origin;
  LoopbackServer proxy({.proxy = true});
  origin.capture("/talvero-report/");
  std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv all("ALL_PROXY", address);
  ScopedEnv https("https_proxy", address);
  ScopedEnv http("http_proxy", address);
  // An inherited exclusion list could bypass the proxy and let the test pass for the wrong reason.
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  auto r = upload_install_report(endpoint_of(origin), "r.json", report());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(origin.captured().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 0u);
}

}  // namespace
}  // namespace talvero::bootwell
