/*
 * Checks the modes and the clean-up of the data folders on real files in a temporary directory.
 * The fixture points TALVERO_DATA_ROOT and LOCALAPPDATA into that directory, so the path functions
 * the tests call resolve there. One test goes through the store's own writers, one starts from a
 * folder that is open too wide, and the last plants temporary files named after ended and running
 * processes and looks at which survive.
 */
#include "talvero/store/data_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "talvero/common/testing.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using ::testing::UnorderedElementsAre;

// Uses lstat, so a link is judged by its own mode and not by its target's. The mask 07777 drops
// the file type bits: a plain file's 0100600 comes back as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The id of a process that has ended (and been reaped), for names of dead writers.
pid_t ended_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers the child copied from the test process, which
  // exit would run and flush a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class DataFoldersTest : public ::testing::Test {
 protected:
  fs::path roaming() const { return dir_.path() / "roaming" / "Talvero"; }
  fs::path local() const { return dir_.path() / "local"; }

  // Must stay ahead of the two environment members: their initializers call roaming() and local(),
  // which read dir_, and members are built in the order of declaration.
  TempDir dir_;
  ScopedEnv root_env_{"TALVERO_DATA_ROOT", roaming().string()};
  ScopedEnv local_env_{"LOCALAPPDATA", local().string()};
};

TEST_F(DataFoldersTest, TheWritersCreatePrivateFoldersAndFiles) {
  ASSERT_TRUE(write_file_atomic(settings_path(), "{}\n").ok());
  ASSERT_TRUE(append_json_line(transcripts_path(), Json{{"ts", "x"}}).ok());
  for (const fs::path& folder :
       {roaming().parent_path(), roaming(), roaming() / "config", logs_dir()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  EXPECT_EQ(mode_of(transcripts_path()), 0600u);
}

TEST_F(DataFoldersTest, StartMakesBothRootsPrivateAndNarrowsWiderOnes) {
  fs::create_directories(roaming());
  ::chmod(roaming().c_str(), 0755);
  // What the installer put below a root keeps its mode: programs stay executable.
  fs::path program = local() / "Talvero" / "runtime" / "bin" / "python";
  testutil::write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  EXPECT_THAT(make_data_folders_private(), ::testing::IsEmpty());
  EXPECT_EQ(mode_of(roaming()), 0700u);
  EXPECT_EQ(mode_of(local() / "Talvero"), 0700u);
  EXPECT_EQ(mode_of(program), 0755u);
}

TEST_F(DataFoldersTest, LeftoverTempFilesOfEndedWritersAreRemovedOthersStay) {
  fs::path config = roaming() / "config";
  fs::create_directories(config);
  const std::string dead = std::to_string(ended_pid());
  // The parent of the test process serves as another running writer, a case that neither the ended
  // id nor the own id covers.
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> names = {
      "settings.json." + dead + "-3.tmp",   // write_file_atomic's name: removed
      "shell-web.json." + dead + ".tmp",    // the web shell's name: removed
      "settings.json." + alive + "-0.tmp",  // its writer still runs
      "settings.json." + self + "-9.tmp",   // this process's own
      "settings.json",                      // data
      "notes." + dead + ".txt",             // not a temporary name
      "x.abc-1.tmp",                        // no process id
  };
  for (const auto& name : names) testutil::write_file(config / name, "x");
  fs::path reports = report_dir();  // latest-install.json is written whole too
  testutil::write_file(reports / ("latest-install.json." + dead + "-2.tmp"), "x");
  fs::create_directories(roaming() / "sub");
  testutil::write_file(roaming() / "sub" / ("a." + dead + "-1.tmp"), "x");  // below: not ours

  auto removed = remove_leftover_temp_files(temp_file_folders());
  EXPECT_THAT(removed, UnorderedElementsAre(config / names[0], config / names[1],
                                            reports / ("latest-install.json." + dead + "-2.tmp")));
  // Starts at 2 because names[0] and names[1] are the two files in config that are expected to go.
  for (std::size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(fs::exists(config / names[i]));
  EXPECT_TRUE(fs::exists(roaming() / "sub" / ("a." + dead + "-1.tmp")));
}

}  // namespace
}  // namespace talvero::store
