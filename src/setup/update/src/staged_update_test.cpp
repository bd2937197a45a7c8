/*
 * Runs install_staged_update against a temporary staging folder, with real minisign signatures, a
 * fake process spawner and an end_process that only counts. The tests stage installers, run the
 * function and then look at its outward effects: the recorded start, the attempt marker, the
 * private copies, the staged files and the log. Together they pin down which failures delete an
 * installer, which keep it for a later start, and when an attempt is noted. The last test checks
 * on its own how a version is read from a file name.
 */
#include "talvero/setup/update/staged_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_process_spawner.h"
#include "talvero/store/session_log.h"
#include "testing/minisign_signer.h"

namespace talvero::setup {
namespace {

using platform::FakeProcessSpawner;
using platform::FakeRun;
using platform::ProcessError;

// Holds options that work as they stand, so a test changes just what it is about. The staging
// folder is not created here; stage() or the test itself brings it into being.
class StagedUpdateTest : public ::testing::Test {
 protected:
  // root_env_ is built from dir_, so dir_ must be declared before it. The session log is opened in
  // the body, once the data root points into the temporary folder.
  StagedUpdateTest() : root_env_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()) {
    fs::create_directories(dir_ / "copies");
    store::open_session_log({.redirect_standard_streams = false});
    options_.ready_dir = dir_ / "update-bereit";
    options_.marker = dir_ / "roaming" / "config" / "letzter-update-versuch.txt";
    // The reference for the versions in the tests: 0.1.94 and 0.2 are newer, 0.1.93 itself is not.
    options_.running_version = "0.1.93";
    options_.key = platform::decode_minisign_public_key(signer_.public_key_base64()).value();
    options_.install_dir = dir_ / "install";
    options_.copy_parent = dir_ / "copies";
    options_.spawner = &spawner_;
    // Returns, unlike end_process_for_installer, so the test goes on and can tell from the count
    // whether the end was reached.
    options_.end_process = [this] { ++ended_; };
  }
  // The body runs before the members are destroyed, so the log is closed while its folder and the
  // environment setting still exist.
  ~StagedUpdateTest() override { store::close_session_log(); }

  fs::path ready(const std::string& name) const { return options_.ready_dir / name; }
  // A signed installer of `version` in the staging folder; its bytes.
  std::string stage(const std::string& version) {
    // The version is part of the bytes, so installers of different versions differ in content too.
    std::string bytes = "#!/bin/sh\n# installer " + version + "\n";
    fs::path file = ready("Talvero-" + version + ".exe");
    testutil::write_file(file, bytes);
    testutil::write_file(signature_path(file), signer_.sign_package(bytes, version));
    return bytes;
  }
  std::string log() const {
    auto path = store::session_log_path();
    return path ? testutil::read_file(*path) : std::string();
  }
  std::vector<std::string> detached_args() const {
    auto records = spawner_.records();
    // Anything but exactly one detached start gives a single placeholder entry, so the argument
    // checks fail with readable text.
    if (records.size() != 1 || !records[0].detached) return {"<not one detached start>"};
    return records[0].command.args;
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv root_env_;
  testing::MinisignTestKey signer_;
  FakeProcessSpawner spawner_;
  StagedUpdateOptions options_;
  int ended_ = 0;
};

// The listing cannot be opened, and choose_installer returns at once without a log line: having no
// staged update is the normal case.
TEST_F(StagedUpdateTest, WithoutStagingFolderNothingHappens) {
  install_staged_update(options_);
  EXPECT_TRUE(spawner_.records().empty());
  EXPECT_EQ(log().find("[update]"), std::string::npos);
  EXPECT_EQ(ended_, 0);
}

TEST_F(StagedUpdateTest, StartsTheVerifiedCopyWithTheOwnArgumentsAndEnds) {
  const std::string bytes = stage("0.1.94");
  options_.own_args = {"--background", "two words"};
  options_.env_add = {{"TALVERO_RESTARTED", "1"}};
  install_staged_update(options_);

  ASSERT_EQ(ended_, 1);
  std::vector<std::string> args = detached_args();
  // Seven are the path of the copy and the six arguments below. The assertion also guards the uses
  // of args[0] and args.begin() + 1 that follow.
  ASSERT_EQ(args.size(), 7u) << args[0];
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 1, args.end()),
      (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS", "--background", "two words"}));
  const platform::Command command = spawner_.records()[0].command;
  EXPECT_EQ(command.program, "/bin/sh");
  // The copy lies in a private folder of its own, not in the user-writable staging folder.
  const fs::path copy = args[0];
  EXPECT_EQ(copy.parent_path().parent_path(), options_.copy_parent);
  EXPECT_EQ(copy.filename(), "Talvero-0.1.94.exe");
  // The copy is still there because install_staged_update removes it only when the start fails;
  // afterwards it is the installer's to remove.
  EXPECT_EQ(testutil::read_file(copy), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  // mkdtemp creates the folder with mode 0700, so other users cannot reach the copy inside it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The order counts in this comparison: the caller's entries come first, then the two that
  // installer_command appends.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TALVERO_RESTARTED", "1"},
      {"TALVERO_INSTALL_DIR", options_.install_dir.string()},
      {"TALVERO_UPDATE_COPY", copy.string()}};
  EXPECT_EQ(command.env_add, env);

  // Written before the start and left in place after it, so that a version which fails to install
  // is not tried again at each start.
  EXPECT_EQ(testutil::read_file(options_.marker), "0.1.94");
  EXPECT_NE(log().find("[update] installing 0.1.94"), std::string::npos) << log();
}

TEST_F(StagedUpdateTest, WithoutOwnArgumentsTheParametersAreFixed) {
  stage("0.2");
  install_staged_update(options_);
  std::vector<std::string> args = detached_args();
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"/S", "/R", "/UPDATE"}));
}

TEST_F(StagedUpdateTest, OldInstallersGoAndNonInstallersStay) {
  // The running version counts as not newer, so its installer is deleted just like that of 0.1.5,
  // each with its signature.
  stage("0.1.93");
  stage("0.1.5");
  // All but the beta fail the ".exe" test. The beta passes it, but "beta" after the last dash is
  // no version, so it is passed over before any comparison or deletion.
  const std::vector<std::string> kept = {
      "Talvero-0.1.94.exe.teil",  // a partial download
      "Talvero-0.1.94.teil",      // a partial download of the older naming
      "Talvero-0.2.0-beta.exe",   // no dotted number
      "Talvero-0.1.99.sh",        // no installer name
      "notes.txt",
  };
  for (const std::string& name : kept) testutil::write_file(ready(name), "#!/bin/sh\nexit 0\n");
  install_staged_update(options_);

  EXPECT_TRUE(spawner_.records().empty());
  EXPECT_EQ(ended_, 0);
  for (const char* gone : {"Talvero-0.1.93.exe", "Talvero-0.1.93.exe.minisig", "Talvero-0.1.5.exe",
                           "Talvero-0.1.5.exe.minisig"}) {
    EXPECT_FALSE(fs::exists(ready(gone))) << gone;
  }
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(ready(name))) << name;
  // An attempt is noted only after an installer has been chosen, and here there was none.
  EXPECT_FALSE(fs::exists(options_.marker));
}

// The listing's order is the system's (tmpfs lists the newest first): whichever comes first,
// the attempted version is never started and the other one is.
TEST_F(StagedUpdateTest, TheAttemptedVersionIsSkippedAndTheNextTaken) {
  // The space and the line ending must not matter: read_marker trims the content before it is
  // compared with the version.
  testutil::write_file(options_.marker, " 0.1.94\r\n");
  stage("0.1.94");
  install_staged_update(options_);
  EXPECT_NE(log().find("[update] 0.1.94 liess sich schon einmal nicht einspielen — uebersprungen"),
            std::string::npos)
      << log();
  EXPECT_EQ(ended_, 0);
  EXPECT_TRUE(spawner_.records().empty());

  // Now both versions are staged. Skipping 0.1.94 continues the loop instead of ending it, so
  // 0.1.95 is found in either listing order.
  stage("0.1.95");
  install_staged_update(options_);
  ASSERT_EQ(ended_, 1);
  EXPECT_EQ(fs::path(detached_args()[0]).filename(), "Talvero-0.1.95.exe");
  // The marker holds a single version, so the new attempt replaces the old entry.
  EXPECT_EQ(testutil::read_file(options_.marker), "0.1.95");
  EXPECT_TRUE(fs::exists(ready("Talvero-0.1.94.exe")));
}

// Each case puts a faulty pair under the same newer name. The expected result is always the same:
// both files and the private copy gone, no start, no marker, and a log line naming the cause.
TEST_F(StagedUpdateTest, AnInstallerThatDoesNotVerifyIsDeletedAndNeverRun) {
  const testing::MinisignTestKey stranger;
  struct Case {
    const char* name;
    // Receives the installer's path and creates the files there; the signature goes to
    // signature_path of it.
    std::function<void(const fs::path&)> make;
    const char* cause;  // what the log line names
  };
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  const Case cases[] = {
      {"no signature", [&](const fs::path& f) { testutil::write_file(f, bytes); },
       "Signatur fehlt"},
      {"changed after signing",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes + "rm -rf ~\n");
         testutil::write_file(signature_path(f), signer_.sign_package(bytes, "0.1.94"));
       },
       "Signatur ungültig"},
      {"truncated",
       [&](const fs::path& f) {
         // Five bytes, "#!/bi", remain of the 17 that were signed.
         testutil::write_file(f, bytes.substr(0, 5));
         testutil::write_file(signature_path(f), signer_.sign_package(bytes, "0.1.94"));
       },
       "Signatur ungültig"},
      {"another key",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes);
         testutil::write_file(signature_path(f), stranger.sign_package(bytes, "0.1.94"));
       },
       "Signatur ungültig"},
      {"an older signed package under a newer name",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes);
         // The signature does match these bytes. What fails is the version: signed as 0.1.90,
         // named 0.1.94.
         testutil::write_file(signature_path(f), signer_.sign_package(bytes, "0.1.90"));
       },
       "Signatur gilt nicht für Version 0.1.94"},
      {"no version signed",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes);
         testutil::write_file(signature_path(f), signer_.sign(bytes));
       },
       "Signatur gilt nicht für Version 0.1.94"},
      {"a link to a signed file",
       [&](const fs::path& f) {
         testutil::write_file(dir_ / "elsewhere", bytes);
         // Target and signature are in order, so the refusal comes from the link alone.
         fs::create_symlink(dir_ / "elsewhere", f);
         testutil::write_file(signature_path(f), signer_.sign_package(bytes, "0.1.94"));
       },
       "ist eine Verknüpfung"},
      {"larger than the cap",
       [&](const fs::path& f) {
         // Signed correctly as well; 2048 bytes against a cap of 1024 is the one thing wrong.
         std::string big(2048, '#');
         testutil::write_file(f, big);
         testutil::write_file(signature_path(f), signer_.sign_package(big, "0.1.94"));
       },
       "größer als 1024 Bytes"},
      {"a signature larger than any",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes);
         // One byte above the limit of 4096. The content does not matter, as the size is tested
         // before anything is read.
         testutil::write_file(signature_path(f), std::string(4097, 'x'));
       },
       "Signatur größer als 4096 Bytes"},
      {"a signature that is no file",
       [&](const fs::path& f) {
         testutil::write_file(f, bytes);
         // A directory can be opened for reading, so it gets as far as the file type test. It is
         // empty, which lets fs::remove delete it like a file.
         fs::create_directories(signature_path(f));
       },
       "Signatur keine Datei"},
  };
  // Low enough for the 2048-byte case to fail, yet far above the 17 to 26 bytes of the other
  // installers.
  options_.size_cap = 1024;
  for (const Case& c : cases) {
    // Several cases share a cause, so the search below starts here; otherwise a line from an
    // earlier case could satisfy it.
    const auto log_before = log().size();
    const fs::path file = ready("Talvero-0.1.94.exe");
    fs::create_directories(options_.ready_dir);
    c.make(file);
    install_staged_update(options_);
    EXPECT_TRUE(spawner_.records().empty()) << c.name;
    // symlink_status looks at the link itself. Following it would answer for the target instead of
    // the staged name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
    EXPECT_FALSE(fs::exists(signature_path(file))) << c.name;
    EXPECT_FALSE(fs::exists(options_.marker)) << c.name;
    EXPECT_TRUE(fs::is_empty(options_.copy_parent)) << c.name;  // its copy is gone too
    EXPECT_NE(log().find(std::string("[update] Talvero-0.1.94.exe verworfen: ") + c.cause + "\n",
                         log_before),
              std::string::npos)
        << c.name << "\n"
        << log().substr(log_before);
  }
  // Discarding the staged link must leave the file it points to untouched.
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(ended_, 0);
}

// The first round starts without a marker and must end without one; the second must get its old
// content back. If 0.1.94 stayed noted, the next run would skip an installer that never ran.
TEST_F(StagedUpdateTest, AFailedStartPutsTheMarkerBack) {
  for (bool had_marker : {false, true}) {
    // Another version than the staged one, since a marker of 0.1.94 would end the run before the
    // start under test.
    if (had_marker) testutil::write_file(options_.marker, "0.1.90");
    stage("0.1.94");
    spawner_.push_run(FakeRun{.spawn_error = ProcessError{"No such file or directory", ENOENT}});
    install_staged_update(options_);

    EXPECT_EQ(ended_, 0);
    if (had_marker) {
      EXPECT_EQ(testutil::read_file(options_.marker), "0.1.90");
    } else {
      EXPECT_FALSE(fs::exists(options_.marker));
    }
    // No copy is left behind.
    EXPECT_TRUE(fs::is_empty(options_.copy_parent));
  }
  EXPECT_NE(log().find("[update] install failed: exec meldete 2 (No such file or directory)"),
            std::string::npos)
      << log();
}

// A missing parent folder makes mkdtemp fail with ENOENT. That says nothing about the installer,
// so the pair is kept and no attempt is noted.
TEST_F(StagedUpdateTest, NoPlaceForThePrivateCopyKeepsTheInstallerForTheNextStart) {
  stage("0.1.94");
  options_.copy_parent = dir_ / "missing";
  install_staged_update(options_);
  EXPECT_TRUE(spawner_.records().empty());
  EXPECT_EQ(ended_, 0);
  EXPECT_TRUE(fs::exists(ready("Talvero-0.1.94.exe")));
  EXPECT_TRUE(fs::exists(signature_path(ready("Talvero-0.1.94.exe"))));
  EXPECT_FALSE(fs::exists(options_.marker));
  EXPECT_NE(log().find("[update] install failed: Kopie meldete 2 (No such file or directory)"),
            std::string::npos)
      << log();
}

TEST_F(StagedUpdateTest, AnUnwritableMarkerIsLoggedAndTheInstallerStartsAnyway) {
  // With a file in the folder's place the marker cannot be written. note_attempt logs this and
  // goes on, so the update is not held back by it.
  testutil::write_file(dir_ / "roaming" / "config", "a file where the folder belongs");
  stage("0.1.94");
  install_staged_update(options_);
  EXPECT_EQ(ended_, 1);
  EXPECT_NE(log().find("[update] Versuch nicht vermerkt: "), std::string::npos) << log();
}

// Looks at names alone; none of these files needs to exist.
TEST(StagedInstallerVersion, TakesTheDottedNumberAfterTheLastDash) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"update-bereit/Talvero-0.1.94.exe", "0.1.94"},
      {"Talvero-0.1.93.1.exe", "0.1.93.1"},
      {"Talvero-setup-2.exe", "2"},
      {"0.2.exe", "0.2"},  // no dash: the whole name
      {"Talvero-0.1.94.exe.teil", std::nullopt},
      {"Talvero-0.1.94.exe.minisig", std::nullopt},
      {"Talvero-0.1.94", "0.1"},  // ".94" is the extension
      {"Talvero-.exe", std::nullopt},
      {"Talvero-0..1.exe", std::nullopt},
      {"Talvero-0.1..exe", std::nullopt},
      {"Talvero-v0.1.exe", std::nullopt},
      {"Talvero-0.1a.exe", std::nullopt},
      {"Talvero-\xd9\xa1.exe", std::nullopt},  // only ASCII digits
  };
  for (const auto& [name, version] : cases) {
    EXPECT_EQ(staged_installer_version(name), version) << name;
  }
}

}  // namespace
}  // namespace talvero::setup
