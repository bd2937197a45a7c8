// The diagnostics upload of the real talvero program, asked for over its bridge as the settings
// page does, against a loopback report endpoint: links in its data folders that point at the
// user's keys or another user's files are never packed, and the bundle names them as skipped.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/talvero_e2e_fixture.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"
#include "testing/tool_output.h"

namespace talvero::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string unzip(std::vector<std::string> args) { return tool_output("unzip", std::move(args)); }

class DiagnosticsE2e : public TalveroE2e {
 protected:
  DiagnosticsE2e() : report_env_("TALVERO_REPORT_BASE", server_.url("/talvero-report/")) {
    server_.capture("/talvero-report/");
  }

  LoopbackServer server_;
  testutil::ScopedEnv report_env_;
};

TEST_F(DiagnosticsE2e, TheBundleSentTakesNoLinkedFile) {
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- nur-fuer-mich";
  const fs::path key = dir_ / "home" / ".ssh" / "id_ed25519";
  testutil::write_file(key, secret + "\n");
  // Yesterday's session log, which the start's log retention keeps.
  const std::time_t yesterday = std::time(nullptr) - 24 * 60 * 60;
  std::tm day{};
  ::localtime_r(&yesterday, &day);
  char name[32];
  std::strftime(name, sizeof name, "talvero-%Y-%m-%d.log", &day);
  fs::create_directories(root() / "logs");
  fs::create_symlink(key, root() / "logs" / name);
  fs::create_symlink(key, root() / "installer-system-check.json");

  auto talvero = start({});
  ASSERT_EQ(invoke("diagnostics_send_bundle"), (Json{{"ok", true}, {"value", nullptr}}));
  auto puts = server_.captured();
  ASSERT_EQ(puts.size(), 1u);
  const fs::path zip = dir_ / "sent.zip";
  testutil::write_file(zip, puts[0].body);

  const std::string listing = unzip({"-Z1", zip.string()});
  EXPECT_THAT(listing, HasSubstr("diagnose/summary.json\n"));
  EXPECT_THAT(listing, Not(HasSubstr(name)));
  EXPECT_THAT(listing, Not(HasSubstr("installer-system-check.json")));
  EXPECT_THAT(puts[0].body + unzip({"-p", zip.string()}), Not(HasSubstr("nur-fuer-mich")));
  const std::string skipped = unzip({"-p", zip.string(), "diagnose/skipped-files.txt"});
  EXPECT_THAT(skipped,
              HasSubstr(fmt::format("/{}: ausgelassen, Verknüpfung wird nicht verfolgt", name)));
  EXPECT_THAT(skipped, HasSubstr("/installer-system-check.json: ausgelassen, Verknüpfung wird "
                                 "nicht verfolgt"));
  // The program's own session log of this start still goes in.
  EXPECT_THAT(listing, ::testing::ContainsRegex("logs/talvero-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log"));
  EXPECT_EQ(invoke("app_quit"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(talvero->wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace talvero::testing
