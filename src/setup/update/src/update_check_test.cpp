/*
 * Runs check_and_stage_update against a loopback server that offers a manifest and a package
 * signed with a test key. The function asks for the manifest, skips the download if a verified
 * installer is already staged, and otherwise stores the package and its signature. The tests judge
 * it by the files in the staging folder, by the log and by how often the server was asked. The
 * failure cases run one after another in one fixture, so each has to be followed by a return to
 * working settings.
 */
#include "talvero/setup/update/update_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/base64.h"
#include "talvero/store/session_log.h"
#include "testing/loopback_server.h"
#include "testing/minisign_signer.h"

namespace talvero::setup {
namespace {

using namespace std::chrono_literals;
using platform::shell::UpdaterSettings;
using talvero::testing::LoopbackReply;
using talvero::testing::LoopbackRequest;
using talvero::testing::LoopbackServer;

// The endpoint template with its three placeholders filled in: linux, x86_64 and the running
// version 0.1.93.
constexpr const char* kManifestPath = "/talvero/update/linux/x86_64/0.1.93";
// Ends in ".sh", while the staged file ends in ".exe": the local name is built from the offered
// version, not taken from the URL.
constexpr const char* kPackagePath = "/pkg/Talvero-0.1.94.sh";

// Starts out with a valid offer of 0.1.94 to a running 0.1.93, so a test only has to change what
// should go wrong.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest()
      : root_env_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()),
        endpoint_env_("TALVERO_UPDATE_ENDPOINT", std::nullopt) {
    store::open_session_log({.redirect_standard_streams = false});
    // The signer's public key is needed twice: here for the updater's check of the download, and
    // in options_.key for the check of an installer that is already staged.
    settings_ = {{server_.url("/talvero/update/{{target}}/{{arch}}/{{current_version}}")},
                 signer_.public_key_base64(),
                 "0.1.93"};
    options_.ready_dir = dir_ / "local" / "update-bereit";
    options_.key = platform::decode_minisign_public_key(signer_.public_key_base64()).value();
    // Reads settings_ when it is called, so tests can still change the endpoints after
    // construction. The noted time limits also show how often an updater was built.
    options_.build_updater = [this](std::chrono::milliseconds timeout) {
      timeouts_.push_back(timeout);
      return platform::shell::build_updater(settings_, timeout);
    };
    server_.serve_blob(kPackagePath, package_);
    offer("0.1.94", signer_.sign_package(package_, "0.1.94"));
  }
  ~UpdateCheckTest() override { store::close_session_log(); }

  // Sets the manifest only; the package bytes stay as served by the constructor. A signature made
  // for other bytes or another version therefore gives a faulty offer.
  void offer(const std::string& version, const std::string& minisig) {
    Json manifest = {{"version", version},
                     {"url", server_.url(kPackagePath)},
                     {"signature", platform::base64_encode(minisig)}};
    LoopbackReply reply = LoopbackReply::with_body(200, to_compact_json(manifest));
    // The reply is captured by value because the handler is used after this function has returned.
    server_.route(kManifestPath, [reply](const LoopbackRequest&) { return reply; });
  }
  fs::path staged() const { return options_.ready_dir / "Talvero-0.1.94.exe"; }
  std::string log() const { return testutil::read_file(*store::session_log_path()); }
  bool logged(const std::string& line) const {
    // Searches the whole log of the test, so in a series of cases each has to expect text that no
    // earlier case has logged.
    return log().find("[update] " + line) != std::string::npos;
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv root_env_;
  testutil::ScopedEnv endpoint_env_;
  LoopbackServer server_;
  testing::MinisignTestKey signer_;
  UpdaterSettings settings_;
  UpdateCheckOptions options_;
  std::vector<std::chrono::milliseconds> timeouts_;
  // 70,020 bytes in all, far more than the 100-byte cap of one failure case.
  const std::string package_ = "#!/bin/sh\n# package\n" + std::string(70000, 'q');
};

TEST_F(UpdateCheckTest, StagesTheVerifiedPackageWithItsSignature) {
  // Belongs to another version than the one offered, since remove_partial_files goes by the
  // ".teil" extension alone.
  testutil::write_file(options_.ready_dir / "Talvero-0.1.92.exe.teil", "left over");
  check_and_stage_update(options_);

  EXPECT_TRUE(logged("downloading 0.1.94")) << log();
  EXPECT_TRUE(logged("0.1.94 liegt bereit, wird beim naechsten Start eingespielt")) << log();
  EXPECT_EQ(testutil::read_file(staged()), package_);
  // Signs the same bytes and version again, so the comparison relies on the signer giving the same
  // result each time.
  EXPECT_EQ(testutil::read_file(signature_path(staged())),
            signer_.sign_package(package_, "0.1.94"));
  // The stored pair must also pass the check that install_staged_update makes before it starts an
  // installer.
  EXPECT_TRUE(verify_staged_installer(staged(), options_.key));
  // Stale partial files are cleared, and none is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(options_.ready_dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Talvero-0.1.94.exe", "Talvero-0.1.94.exe.minisig"}));
  // One entry: the updater is built once, with the limit for the check. The download's limit
  // travels in the offer instead.
  EXPECT_EQ(timeouts_, (std::vector<std::chrono::milliseconds>{10000ms}));
}

TEST_F(UpdateCheckTest, AVerifiedStagedPackageIsNotDownloadedAgain) {
  check_and_stage_update(options_);
  // The second run still asks for the manifest, but the staged pair verifies, so the package is
  // not requested again.
  check_and_stage_update(options_);
  EXPECT_TRUE(logged("0.1.94 liegt schon bereit")) << log();
  EXPECT_EQ(server_.count(kPackagePath), 1);

  // A staged file that no longer verifies is replaced by a fresh download.
  testutil::write_file(staged(), "truncated");
  // The signature beside it no longer fits, so both files are removed and the package is fetched a
  // second time.
  check_and_stage_update(options_);
  EXPECT_EQ(server_.count(kPackagePath), 2);
  EXPECT_EQ(testutil::read_file(staged()), package_);
}

TEST_F(UpdateCheckTest, EachFailureIsOneLineAndStagesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The start of the expected message; where the rest depends on the system or the library, only
    // the fixed part is given.
    std::string line;
  };
  const Case cases[] = {
      {"no endpoint", [&] { settings_.endpoints.clear(); },
       "updater unavailable: no update endpoint configured"},
      {"manifest missing",
       [&] {
         server_.route(kManifestPath,
                       [](const LoopbackRequest&) { return LoopbackReply::status_only(404); });
       },
       "check failed: "},
      {"version with a path", [&] { offer("../../x", signer_.sign_package(package_, "0.1.94")); },
       "check failed: update manifest version \"../../x\" is no dotted number"},
      {"up to date", [&] { offer("0.1.93", signer_.sign_package(package_, "0.1.94")); },
       "up to date"},
      {"bad signature", [&] { offer("0.1.94", signer_.sign_package("other bytes", "0.1.94")); },
       "download failed: signature: does not match the file"},
      {"signed for an older version, offered as newer",
       [&] { offer("0.1.94", signer_.sign_package(package_, "0.1.90")); },
       "download failed: signature: signed for version 0.1.90, not for 0.1.94"},
      {"beyond the cap", [&] { options_.size_cap = 100; },
       "download failed: package larger than 100 bytes"},
      {"staging folder unusable",
       [&] {
         // The reset at the end of the loop does not bring the folder back, so this case has to
         // stay the last one.
         fs::remove_all(options_.ready_dir);
         fs::create_directories(options_.ready_dir.parent_path());
         testutil::write_file(options_.ready_dir, "a file where the folder belongs");
       },
       "konnte Paket nicht ablegen: "},
  };
  for (const Case& c : cases) {
    c.arrange();
    check_and_stage_update(options_);
    EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log();
    EXPECT_FALSE(fs::exists(staged())) << c.name;
    // PartialFile removes its file on destruction unless it was renamed, so a download that breaks
    // off leaves nothing behind.
    EXPECT_FALSE(fs::exists(partial_path(staged()))) << c.name;
    // Back to a working set-up for the next case.
    settings_.endpoints = {server_.url("/talvero/update/{{target}}/{{arch}}/{{current_version}}")};
    offer("0.1.94", signer_.sign_package(package_, "0.1.94"));
    options_.size_cap = kPackageSizeCap;
  }
}

// Only the package request hangs; the manifest is still answered. The 300 ms must therefore come
// from download_timeout, which is set on the offer after the check.
TEST_F(UpdateCheckTest, TheDownloadGetsItsOwnTimeLimit) {
  server_.route(kPackagePath, [](const LoopbackRequest&) { return LoopbackReply::hang(); });
  options_.download_timeout = 300ms;
  check_and_stage_update(options_);
  EXPECT_TRUE(logged("download failed: http timeout")) << log();
  EXPECT_FALSE(fs::exists(staged()));
}

// A build without an update host asks nobody at each start and says so once; the run-time
// endpoint still makes it check.
TEST_F(UpdateCheckTest, ABuildWithoutUpdateHostChecksOnlyWithTheOverride) {
  options_.build_names_update_host = false;
  check_and_stage_update(options_);
  EXPECT_TRUE(logged("no update check: this build names no update host\n")) << log();
  EXPECT_FALSE(logged("check failed")) << log();
  // The function returned before building an updater, so there was no request either.
  EXPECT_TRUE(timeouts_.empty());
  EXPECT_EQ(server_.count(kManifestPath), 0);

  // check_and_stage_update only asks whether this variable is set and not empty; that is enough to
  // go on to the check although the build names no host.
  testutil::ScopedEnv endpoint("TALVERO_UPDATE_ENDPOINT", settings_.endpoints[0]);
  check_and_stage_update(options_);
  EXPECT_EQ(server_.count(kManifestPath), 1);
  EXPECT_TRUE(logged("0.1.94 liegt bereit, wird beim naechsten Start eingespielt")) << log();
}

}  // namespace
}  // namespace talvero::setup
