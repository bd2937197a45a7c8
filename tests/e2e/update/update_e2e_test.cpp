// The update end to end with the real talvero installed into a temporary folder: its update
// check stages a signed package from a loopback update host, and the next start unpacks it
// beside the folder, swaps it in and relaunches it with talvero's own arguments; a damaged
// package leaves the old folder in place and running; a file that fails its signature, a partial
// download and a foreign file never run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_user_folders.h"
#include "talvero/common/testing.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/platform/base64.h"
#include "testing/loopback_http.h"
#include "testing/loopback_server.h"
#include "x_session.h"

namespace talvero::e2e {
namespace {

namespace fs = std::filesystem;
using fernhand_e2e::Process;
using fernhand_e2e::run_to_end;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPackagePath = "/packages/Talvero-0.1.94.sh";
const fs::path kTestOnlyKey =
    fs::path(TALVERO_SOURCE_TREE) / "tests/fixtures/update-signing/test-only.key";

// Whether the talvero under test trusts the test-only key that these tests sign with.
constexpr bool kTrustsTestOnlyKey = UPDATE_E2E_TRUSTS_TEST_ONLY_KEY;
constexpr const char* kOwnKeyBuild =
    "this build trusts its own update key (TALVERO_UPDATE_PUBKEY), whose secret half the tests "
    "do not have; only a build that trusts the test-only key (the debug preset) runs this";

bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string read_or_empty(const fs::path& path) {
  return fs::exists(path) ? testutil::read_file(path) : std::string();
}

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed program, as the install rules lay it out.
    RunResult installed =
        run_to_end({CMAKE_COMMAND, "--install", TALVERO_BUILD_TREE, "--prefix", prefix().string()},
                   {}, milliseconds(60000));
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    users_.install_package("cpu", Recognizer::kAnswersAtOnce);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(ready_dir());
  }
  void TearDown() override {
    // A relaunched talvero is no child of the test: end it by the pid it published.
    auto file = testing::read_web_shell_file((users_.data_root() / "shell-web.json").string());
    if (file &&
        std::find(started_pids_.begin(), started_pids_.end(), file->pid) == started_pids_.end()) {
      ::kill(static_cast<pid_t>(file->pid), SIGKILL);
    }
  }

  using RunResult = fernhand_e2e::RunResult;

  fs::path prefix() const { return dir_ / "apps"; }
  fs::path install_dir() const { return prefix() / "lib" / "talvero"; }
  // The folders and files the package makes beside the install folder.
  fs::path beside(const std::string& suffix) const {
    return prefix() / "lib" / ("talvero" + suffix);
  }
  fs::path update_log() const { return beside(".update.log"); }
  fs::path ready_dir() const { return users_.local_root() / "update-bereit"; }
  fs::path record() const { return dir_ / "payload-record.txt"; }
  fs::path marker() const { return users_.data_root() / "config" / "letzter-update-versuch.txt"; }

  // Writes `bytes` to `file` and signs it for `version` with the test-only key by Debian's
  // minisign, into `file`.minisig.
  static void write_signed(const fs::path& file, const std::string& bytes,
                           const std::string& version) {
    testutil::write_file(file, bytes);
    RunResult signed_ = run_to_end(
        {"/usr/bin/minisign", "-S", "-s", kTestOnlyKey.string(), "-m", file.string(), "-t",
         "timestamp:1700000000\tfile:Talvero-" + version + ".sh\tversion:" + version},
        {});
    ASSERT_EQ(signed_.exit_code, 0) << signed_.out << signed_.err;
  }
  // Stages `package` as `name` with its signature for `version` beside it.
  void stage_signed(const std::string& package_bytes, const std::string& name,
                    const std::string& version = "0.1.94") {
    write_signed(ready_dir() / name, package_bytes, version);
  }

  // Makes `host` an update host offering the payload as `version`, signed by Debian's minisign
  // for `signed_version` (by default the same); the signature file's text. The package is served
  // at kPackagePath.
  std::string offer_payload(testing::LoopbackServer& host, const std::string& version,
                            std::string signed_version = "") {
    const fs::path served = dir_ / "served" / "package.sh";
    fs::create_directories(served.parent_path());
    write_signed(served, payload_, signed_version.empty() ? version : signed_version);
    const std::string minisig = read_or_empty(served.string() + ".minisig");
    host.serve_blob(kPackagePath, payload_);
    const std::string manifest =
        to_compact_json(Json{{"version", version},
                             {"url", host.url(kPackagePath)},
                             {"signature", platform::base64_encode(minisig)},
                             {"notes", "test"}});
    host.route("/talvero/update/linux/x86_64/0.1.93", [manifest](const testing::LoopbackRequest&) {
      return testing::LoopbackReply::with_body(200, manifest);
    });
    return minisig;
  }
  static std::string endpoint_of(const testing::LoopbackServer& host) {
    return host.url("/talvero/update/{{target}}/{{arch}}/{{current_version}}");
  }
  // Whether the session log shows `text` within `limit`.
  bool logged(const std::string& text, milliseconds limit = milliseconds(30000)) {
    return wait_until([&] { return users_.session_log().find(text) != std::string::npos; }, limit);
  }

  // The installed talvero with "--background"; its update check asks `update_endpoint`.
  std::unique_ptr<Process> start_installed(
      const std::string& update_endpoint = "http://127.0.0.1:1/u") {
    std::vector<std::string> env = users_.env();
    env.push_back("TALVERO_SHELL=web");
    env.push_back("TALVERO_SHELL_PORT=0");
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("TALVERO_PAYLOAD_RECORD=" + record().string());
    env.push_back("TALVERO_RESTARTED=");
    env.push_back("TALVERO_UPDATE_ENDPOINT=" + update_endpoint);
    auto process = std::make_unique<Process>(
        std::vector<std::string>{(install_dir() / "talvero").string(), "--background"}, env, false);
    started_pids_.push_back(process->pid());
    return process;
  }

  // Whether an instance of talvero serves on its web shell, started after `not_pid`.
  std::optional<testing::WebShellFile> serving_instance(long not_pid, milliseconds limit) {
    std::optional<testing::WebShellFile> found;
    wait_until(
        [&] {
          found = testing::read_web_shell_file((users_.data_root() / "shell-web.json").string());
          return found && found->pid != not_pid && ::kill(static_cast<pid_t>(found->pid), 0) == 0;
        },
        limit);
    return found && found->pid != not_pid ? found : std::nullopt;
  }

  std::vector<long> started_pids_;  // the talvero processes this test started (ended by theirs)
  testutil::TempDir dir_;
  TestUserFolders users_{dir_ / "user"};
  const std::string payload_ = testutil::read_file(PAYLOAD_PACKAGE);
};

TEST_F(UpdateE2e, TheInstalledTreeFindsItsSidecarScript) {
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.93\n");
  EXPECT_TRUE(fs::exists(install_dir() / "fernhand"));
  // Where the desktop shell has WebKit look for it.
  EXPECT_TRUE(fs::exists(install_dir() / "web-extensions" / "libtalvero_web_extension.so"));
  auto script = engine::find_sidecar_script(install_dir(), dir_ / "no-source-tree");
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(*script, install_dir() / "resources" / "python" / "transcribe_sidecar.py");
}

// The package_update rules on the real program: cpack packs what the install rules lay out, the
// test-only key signs it, and the package replaces an installed folder with the build's files.
TEST_F(UpdateE2e, TheUpdatePackageOfTheBuildIsSignedAndInstallsTheProgram) {
  if (!kTrustsTestOnlyKey) GTEST_SKIP() << kOwnKeyBuild;
  std::vector<std::string> lines;
  {
    std::istringstream command(
        testutil::read_file(fs::path(TALVERO_BUILD_TREE) / "package-update-command.txt"));
    for (std::string line; std::getline(command, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u);
  const fs::path out = dir_ / "package";
  std::vector<std::string> argv = {CMAKE_COMMAND};
  argv.insert(argv.end(), lines.begin(), lines.end() - 1);
  argv.push_back("-DOUT_DIR=" + out.string());
  argv.push_back("-P");
  argv.push_back(lines.back());
  RunResult packed = run_to_end(argv, {}, milliseconds(240000));
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;

  const fs::path package = out / "Talvero-0.1.93.sh";
  RunResult verified = run_to_end(
      {"/usr/bin/minisign", "-V", "-p",
       (fs::path(TALVERO_SOURCE_TREE) / "tests/fixtures/update-signing/test-only.pub").string(),
       "-m", package.string()},
      {});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_NE(testutil::read_file(package.string() + ".minisig")
                .find("\tfile:Talvero-0.1.93.sh\tversion:0.1.93\n"),
            std::string::npos);

  fs::remove(install_dir() / "talvero");
  RunResult installed =
      run_to_end({"/bin/sh", package.string(), "/UPDATE"},
                 {"TALVERO_INSTALL_DIR=" + install_dir().string()}, milliseconds(240000));
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_TRUE(testutil::read_file(install_dir() / "talvero") ==
              testutil::read_file(fs::path(TALVERO_BUILD_TREE) / "bin" / "talvero"));
  EXPECT_TRUE(fs::exists(install_dir() / "fernhand"));
  EXPECT_TRUE(fs::exists(install_dir() / "web-extensions" / "libtalvero_web_extension.so"));
  EXPECT_TRUE(fs::exists(install_dir() / "resources" / "python" / "transcribe_sidecar.py"));
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.93\n");
  EXPECT_FALSE(fs::exists(beside(".old-0.1.93") / "talvero"));
}

TEST_F(UpdateE2e, TheCheckStagesASignedPackageThatTheNextStartSwapsInAndRelaunches) {
  if (!kTrustsTestOnlyKey) GTEST_SKIP() << kOwnKeyBuild;
  // The update host: a manifest for this version and platform, and the package it names.
  testing::LoopbackServer host;
  const std::string minisig = offer_payload(host, "0.1.94");
  ASSERT_FALSE(minisig.empty());

  auto checking = start_installed(endpoint_of(host));
  ASSERT_TRUE(logged("[update] 0.1.94 liegt bereit, wird beim naechsten Start eingespielt"))
      << users_.session_log();
  EXPECT_EQ(testutil::read_file(ready_dir() / "Talvero-0.1.94.exe"), payload_);
  EXPECT_EQ(testutil::read_file(ready_dir() / "Talvero-0.1.94.exe.minisig"), minisig);
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.94.exe.teil"));
  ::kill(checking->pid(), SIGTERM);
  ASSERT_TRUE(checking->wait(milliseconds(30000)).has_value());
  EXPECT_FALSE(fs::exists(record()));

  auto talvero = start_installed();
  ASSERT_EQ(talvero->wait(milliseconds(30000)), 0);

  ASSERT_TRUE(wait_until([&] { return !read_or_empty(record()).empty(); }, milliseconds(30000)))
      << read_or_empty(update_log());
  EXPECT_EQ(testutil::read_file(record()), "version 0.1.94\narg --background\n");
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.94\n");
  EXPECT_EQ(
      testutil::read_file(install_dir() / "talvero"),
      testutil::read_file(fs::path(TALVERO_SOURCE_TREE) / "tests/e2e/update/payload/talvero"));
  // The previous folder stays whole beside it; the bin link still names the program.
  const fs::path old = beside(".old-0.1.93");
  EXPECT_EQ(testutil::read_file(old / ".talvero-app"), "0.1.93\n");
  EXPECT_TRUE(fs::exists(old / "resources" / "python" / "transcribe_sidecar.py"));
  EXPECT_FALSE(fs::exists(beside(".new-0.1.94")));
  EXPECT_EQ(fs::canonical(prefix() / "bin" / "talvero"), fs::canonical(install_dir() / "talvero"));
  EXPECT_EQ(testutil::read_file(marker()), "0.1.94");
  // The private copy that ran is gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_NE(users_.session_log().find("[update] installing 0.1.94"), std::string::npos);
}

TEST_F(UpdateE2e, ADamagedPackageLeavesTheOldProgramRunning) {
  if (!kTrustsTestOnlyKey) GTEST_SKIP() << kOwnKeyBuild;
  // Signed as it is, so only the unpacking can find the damage.
  std::string damaged = payload_;
  damaged.resize(damaged.size() - 40);
  stage_signed(damaged, "Talvero-0.1.94.exe");
  auto talvero = start_installed();
  ASSERT_EQ(talvero->wait(milliseconds(30000)), 0);

  // The old program is started again, finds the attempt noted and runs.
  auto relaunched = serving_instance(talvero->pid(), milliseconds(30000));
  ASSERT_TRUE(relaunched) << read_or_empty(update_log());
  EXPECT_TRUE(logged("[update] 0.1.94 liess sich schon einmal nicht einspielen — uebersprungen",
                     milliseconds(10000)))
      << users_.session_log();
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.93\n");
  EXPECT_FALSE(fs::exists(beside(".new-0.1.94")));
  EXPECT_FALSE(fs::exists(beside(".old-0.1.93")));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_NE(read_or_empty(update_log()).find("the package is damaged"), std::string::npos);
}

// The package's header run by hand: it touches no folder without the marker, and a swap cut off
// between its two renames is repaired before the next update.
TEST_F(UpdateE2e, TheHeaderRefusesAFolderWithoutTheMarkerAndRepairsACutOffSwap) {
  auto run_package = [&](const fs::path& folder) {
    return run_to_end(
        {"/bin/sh", PAYLOAD_PACKAGE, "/UPDATE"},
        {"TALVERO_INSTALL_DIR=" + folder.string(), "TALVERO_PAYLOAD_RECORD=" + record().string()},
        milliseconds(60000));
  };
  const fs::path tree = dir_ / "build-tree";
  testutil::write_file(tree / "talvero", "#!/bin/sh\n");
  EXPECT_EQ(run_package(tree).exit_code, 1);
  EXPECT_EQ(testutil::read_file(tree / "talvero"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(dir_ / "build-tree.new-0.1.94"));
  EXPECT_EQ(run_package("relative/folder").exit_code, 2);

  fs::rename(install_dir(), beside(".old-0.1.93"));
  RunResult repaired = run_package(install_dir());
  EXPECT_EQ(repaired.exit_code, 0) << read_or_empty(update_log());
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.94\n");
  EXPECT_EQ(testutil::read_file(beside(".old-0.1.93") / ".talvero-app"), "0.1.93\n");
  EXPECT_FALSE(fs::exists(record()));  // no /R: nothing relaunched
}

TEST_F(UpdateE2e, UnverifiedLeftoverAndForeignFilesAndAPathForAVersionNeverRun) {
  // A payload whose signature belongs to other bytes, partial downloads that hold a whole signed
  // payload, and a foreign script; the update host offers a signed package under a version that
  // is a path.
  testing::LoopbackServer host;
  ASSERT_FALSE(offer_payload(host, "../../../x").empty());
  stage_signed(payload_, "Talvero-0.1.95.exe", "0.1.95");
  testutil::write_file(ready_dir() / "Talvero-0.1.95.exe", payload_ + "\n# changed\n");
  stage_signed(payload_, "Talvero-0.1.96.exe.teil", "0.1.96");
  stage_signed(payload_, "Talvero-0.1.97.teil", "0.1.97");
  testutil::write_file(ready_dir() / "Talvero-0.1.98.exe",
                       "#!/bin/sh\necho foreign >>" + record().string() + "\n");
  auto talvero = start_installed(endpoint_of(host));
  auto serving = serving_instance(0, milliseconds(30000));
  ASSERT_TRUE(serving);
  EXPECT_EQ(serving->pid, talvero->pid());
  // The shell serves before the setup sequence runs: wait for its end.
  ASSERT_TRUE(logged("[app] setup finished")) << users_.session_log();
  EXPECT_FALSE(talvero->wait(milliseconds(0)).has_value());
  ASSERT_TRUE(
      logged("[update] check failed: update manifest version \"../../../x\" is no dotted number"))
      << users_.session_log();
  EXPECT_EQ(host.count(kPackagePath), 0);

  EXPECT_FALSE(fs::exists(record()));
  // The check cleared the partial downloads.
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.96.exe.teil"));
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.97.teil"));
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.95.exe"));
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.98.exe"));
  EXPECT_FALSE(fs::exists(marker()));
  const std::string log = users_.session_log();
  EXPECT_NE(log.find("Talvero-0.1.95.exe verworfen: Signatur ungültig"), std::string::npos) << log;
  EXPECT_NE(log.find("Talvero-0.1.98.exe verworfen: Signatur fehlt"), std::string::npos) << log;
  EXPECT_EQ(log.find("installing"), std::string::npos) << log;
}

// The payload is signed for 0.1.94: offered as 0.1.95 by the update host, or staged under the
// name of 0.1.96, it is an older package under a newer number, and never runs.
TEST_F(UpdateE2e, ASignedPackageOfferedOrStagedUnderAnotherVersionNeverRuns) {
  if (!kTrustsTestOnlyKey) GTEST_SKIP() << kOwnKeyBuild;
  testing::LoopbackServer host;
  ASSERT_FALSE(offer_payload(host, "0.1.95", "0.1.94").empty());
  stage_signed(payload_, "Talvero-0.1.96.exe", "0.1.94");
  auto talvero = start_installed(endpoint_of(host));
  ASSERT_TRUE(
      logged("[update] download failed: signature: signed for version 0.1.94, not for 0.1.95"))
      << users_.session_log();
  EXPECT_FALSE(talvero->wait(milliseconds(0)).has_value());
  EXPECT_EQ(host.count(kPackagePath), 1);

  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(testutil::read_file(install_dir() / ".talvero-app"), "0.1.93\n");
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.95.exe"));
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.95.exe.teil"));
  EXPECT_FALSE(fs::exists(ready_dir() / "Talvero-0.1.96.exe"));
  EXPECT_FALSE(fs::exists(marker()));
  const std::string log = users_.session_log();
  EXPECT_NE(log.find("Talvero-0.1.96.exe verworfen: Signatur gilt nicht für Version 0.1.96"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("signed for version 0.1.94, not for 0.1.96"), std::string::npos) << log;
  EXPECT_EQ(log.find("installing"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvero::e2e
