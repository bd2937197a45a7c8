#include "talvero/engine/temp_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/platform/unique_fd.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

fs::path private_folder(const fs::path& tmpdir) {
  return tmpdir / ("talvero-" + std::to_string(::geteuid()));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

int exit_code(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A quit that does not unwind removes the files still in use, the process's folder and the
// private folder when nothing else is in it; a file made after that is not left behind either,
// and a file of the same name made meanwhile by someone else stays. In a child process: the
// quit is for good.
TEST(TempFileTest, TheQuitRemovesTheFilesStillInUse) {
  testutil::TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const pid_t child = ::fork();
  if (child == 0) {
    std::optional<TempFile> text = TempFile::create("talvero-test-", ".txt").value();
    std::optional<TempFile> recording = TempFile::create("talvero-test-", ".wav").value();
    const fs::path text_path = text->path();
    if (!text->write_and_close("diktiert")) ::_exit(10);
    remove_temp_files_in_use();
    if (fs::exists(text_path) || fs::exists(recording->path())) ::_exit(11);
    // The private folder too: nothing else is in it.
    if (fs::exists(text_path.parent_path().parent_path())) ::_exit(12);
    if (TempFile::create("talvero-test-", ".txt").ok()) ::_exit(13);
    fs::create_directories(text_path.parent_path());
    testutil::write_file(text_path, "fremd");
    text.reset();
    recording.reset();
    ::_exit(fs::exists(text_path) ? 0 : 14);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_code(child), 0);
}

// The files live in the user's private folder (mode 0700, a looser one is tightened), in the
// process's own folder; a folder that a cleaner removed is replaced by a new one.
TEST(TempFileTest, FilesLiveInTheProcesssOwnFolderInsideThePrivateFolder) {
  testutil::TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  fs::create_directory(private_folder(tmp.path()));
  fs::permissions(private_folder(tmp.path()), fs::perms(0755));

  auto file = TempFile::create("talvero-paste-", ".txt");
  ASSERT_TRUE(file.ok()) << file.error();
  const fs::path own = file->path().parent_path();
  EXPECT_EQ(own.parent_path(), private_folder(tmp.path()));
  EXPECT_THAT(own.filename().string(), ::testing::MatchesRegex("run-[A-Za-z0-9]{6}"));
  EXPECT_EQ(mode_of(private_folder(tmp.path())), 0700u);
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(file->path()), 0600u);
  EXPECT_EQ(claim_temp_folder()->folder, own);

  file = TempFile::create("talvero-rec-", ".wav");
  fs::remove_all(own);
  auto after_cleaner = TempFile::create("talvero-rec-", ".wav");
  ASSERT_TRUE(after_cleaner.ok()) << after_cleaner.error();
  EXPECT_NE(after_cleaner->path().parent_path(), own);
  EXPECT_EQ(after_cleaner->path().parent_path().parent_path(), private_folder(tmp.path()));
}

// Another user can make the private folder's name first: a link or a file there is refused,
// and nothing is made where a link points.
TEST(TempFileTest, APrivateFolderThatIsNotOursIsRefused) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* error;
  };
  const Case cases[] = {
      {"a link to a folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       },
       "is not a folder of its own"},
      {"a file", [](const fs::path& at, const fs::path&) { testutil::write_file(at, ""); },
       "is not a folder of its own"},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    c.plant(private_folder(tmp.path()), elsewhere);
    auto file = TempFile::create("talvero-paste-", ".txt");
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_THAT(file.error(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
  }
}

// A claim removes the folders of processes that ended without removing theirs (one killed
// with SIGKILL while a dictation held its files) with the program's files in them, and keeps a
// running process's folder and files, other programs' files and whatever else is in a folder it
// cannot empty.
TEST(TempFileTest, AClaimRemovesTheFoldersOfEndedProcessesOnly) {
  testutil::TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path root = private_folder(tmp.path());

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t running = ::fork();
  if (running == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto window = TempFile::create("talvero-fenster-", ".wav");
    if (!window) ::_exit(20);
    const std::string path = window->path().string() + "\n";
    if (::write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) {
      ::_exit(21);
    }
    char byte;
    (void)!::read(go[0], &byte, 1);  // until the parent closes its end
    remove_temp_files_in_use();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);
  ::close(ready[1]);
  ::close(go[0]);
  platform::UniqueFd release_running(go[1]);  // also when an assertion ends the test early
  std::string running_file;
  for (char c; ::read(ready[0], &c, 1) == 1 && c != '\n';) running_file.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(running_file.empty());
  const pid_t killed = ::fork();
  if (killed == 0) {
    auto recording = TempFile::create("talvero-rec-", ".wav");
    auto text = TempFile::create("talvero-paste-", ".txt");
    if (!recording || !text || !text->write_and_close("diktiert")) ::_exit(10);
    ::kill(::getpid(), SIGKILL);
  }
  ASSERT_GT(killed, 0);
  ASSERT_EQ(exit_code(killed), 128 + SIGKILL);
  // A folder left with something that is not the program's.
  fs::create_directories(root / "run-kept01");
  testutil::write_file(root / "run-kept01" / "talvero-korrektur-abcdef.txt", "alt");
  testutil::write_file(root / "run-kept01" / "notizen.txt", "fremd");

  testutil::write_file(tmp.path() / "talvero-rec-fremd1.wav", "anderes Programm");
  testutil::write_file(root / "anderes.txt", "anderes Programm");

  auto claim = claim_temp_folder();
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_EQ(claim->removed_files, 3u);
  const std::string others_file = fs::path(running_file).lexically_relative(tmp.path()).string();
  const std::string prefix = root.filename().string() + "/";
  EXPECT_THAT(testing::temp_files_below(tmp.path()),
              UnorderedElementsAre("talvero-rec-fremd1.wav", prefix + "anderes.txt",
                                   prefix + "run-kept01/notizen.txt", others_file));
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(folders, UnorderedElementsAre(
                           claim->folder.filename().string(),
                           fs::path(running_file).parent_path().filename().string(), "run-kept01"));
  EXPECT_EQ(claim_temp_folder()->removed_files, 0u) << "claimed once per TMPDIR";

  release_running.reset();
  EXPECT_EQ(exit_code(running), 0);
  EXPECT_FALSE(fs::exists(fs::path(running_file).parent_path()));
}

}  // namespace
}  // namespace talvero::engine
