#include "talvero/engine/temp_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;

// A quit that does not unwind removes the files still in use; a file made after that is not
// left behind either, and a file of the same name made meanwhile by someone else stays.
// In a child process: the quit is for good.
TEST(TempFileTest, TheQuitRemovesTheFilesStillInUse) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::optional<TempFile> text = TempFile::create("talvero-test-", ".txt").value();
    std::optional<TempFile> recording = TempFile::create("talvero-test-", ".wav").value();
    const fs::path text_path = text->path();
    if (!text->write_and_close("diktiert")) ::_exit(10);
    remove_temp_files_in_use();
    if (fs::exists(text_path) || fs::exists(recording->path())) ::_exit(11);
    if (TempFile::create("talvero-test-", ".txt").ok()) ::_exit(12);
    {
      std::FILE* other = std::fopen(text_path.c_str(), "w");
      if (other) std::fclose(other);
    }
    text.reset();
    recording.reset();
    const bool others_kept = fs::exists(text_path);
    fs::remove(text_path);
    ::_exit(others_kept ? 0 : 13);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvero::engine
