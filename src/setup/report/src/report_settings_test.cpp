/*
 * Pins down which overrides of the report base are accepted, when a report folder exists and which
 * hosts count as no server. The environment is changed for a scope and the settings are asked
 * again inside it, which works because they keep nothing between calls. The last test follows the
 * host check into the upload wrapper.
 */
#include "talvero/setup/report/report_settings.h"

#include <gtest/gtest.h>

#include "talvero/common/testing.h"

namespace talvero::setup {
namespace {

using testutil::ScopedEnv;

TEST(ReportSettings, BaseAndItsOverride) {
  // Has to carry the same host as the library's TALVERO_REPORT_HOST, or the built-in cases fail.
  const std::string built_in = "https://" TALVERO_REPORT_HOST_FOR_TEST "/talvero-report/";
  struct Case {
    std::optional<std::string> override_base;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, built_in},
      {"", built_in},
      {"http://127.0.0.1:4567/talvero-report/", "http://127.0.0.1:4567/talvero-report/"},
      {"http://127.0.0.1:4567/talvero-report", "http://127.0.0.1:4567/talvero-report/"},
      {"https://reports.example.org/r/", "https://reports.example.org/r/"},
      // Plain http to anything but a loopback host is refused.
      {"http://reports.example.org/r/", built_in},
      {"file:///tmp/reports/", built_in},
  };
  for (const Case& c : cases) {
    // No value means the variable is unset, while "" sets it to empty; both must give the built-in
    // base.
    ScopedEnv env("TALVERO_REPORT_BASE", c.override_base);
    EXPECT_EQ(report_base(), c.base) << c.override_base.value_or("(unset)");
    EXPECT_EQ(report_endpoint().base, c.base);
  }
}

TEST(ReportSettings, FolderOnlyWhenLocalAppDataIsKnown) {
  testutil::TempDir dir;
  {
    ScopedEnv local("LOCALAPPDATA", dir.path().string());
    EXPECT_EQ(report_folder(), dir.path() / "Talvero" / "quality");
  }
  // The other two variables are cleared as well, so that no local data folder can be derived from
  // them.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(report_folder(), std::nullopt);
}

TEST(NamesRealHost, TheReservedInvalidNamesStandForNone) {
  for (const char* host :
       {"updates.talvero.invalid", "updates.talvero.INVALID:443", "invalid", "x.invalid.", ""}) {
    EXPECT_FALSE(names_real_host(host)) << host;
  }
  // The reserved name counts only as the last label, so "invalid.example.org" is an ordinary host.
  for (const char* host : {"updates.example.org", "127.0.0.1:8443", "invalid.example.org"}) {
    EXPECT_TRUE(names_real_host(host)) << host;
  }
}

TEST(NamesRealHost, InABase) {
  EXPECT_FALSE(names_real_host_in("https://reports.talvero.invalid/talvero-report/"));
  EXPECT_FALSE(names_real_host_in("https://reports.talvero.invalid:8443/talvero-report/"));
  // Without "://" no host can be cut out, and the answer is false.
  EXPECT_FALSE(names_real_host_in("no base"));
  EXPECT_TRUE(names_real_host_in("http://127.0.0.1:4711/talvero-report/"));
  EXPECT_TRUE(names_real_host_in("https://reports.example.org/talvero-report/"));
}

// An upload error would name the failed lookup; this answer comes before any connection.
TEST(UploadReportIfAddressed, ABaseWithoutAServerIsNotContacted) {
  bootwell::InstallSnapshot report;
  report.run_id = "00aa";
  auto sent = upload_report_if_addressed({"https://reports.talvero.invalid/talvero-report/"},
                                         "00aa.json", report);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), kNoReportAddress);
}

}  // namespace
}  // namespace talvero::setup
