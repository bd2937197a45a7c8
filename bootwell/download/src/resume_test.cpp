// A download killed with SIGKILL half way resumes from what its parts' record holds: the next
// attempt asks the server for exactly the bytes the record does not count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <charconv>
#include <fstream>

#include "download_test_support.h"

extern char** environ;

namespace talvero::bootwell::testing {
namespace {

// The bytes a "bytes=a-b" header asks for.
uint64_t asked(const std::string& range) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::size_t dash = range.find('-');
  std::from_chars(range.data() + 6, range.data() + dash, a);
  std::from_chars(range.data() + dash + 1, range.data() + range.size(), b);
  return b - a + 1;
}

// The bytes the parts' record says are on disk.
uint64_t bytes_on_disk(const std::filesystem::path& target) {
  std::ifstream record(chunk_done_path(target));
  uint64_t sum = 0;
  uint64_t index = 0;
  uint64_t done = 0;
  while (record >> index >> done) sum += done;
  return sum;
}

TEST_F(DownloadTest, AKilledDownloadResumesWithExactlyTheMissingBytes) {
  // Parts of two blocks each, so the kill leaves some of them half written.
  constexpr uint64_t kPartSize = 4 * kPart;
  constexpr uint64_t kParts = 16;
  constexpr uint64_t kSize = kParts * kPartSize - 123;
  std::string bytes = pattern(kSize, 21);
  server_.serve_blob("/f", bytes);
  // Eight connections at 1 MiB/s each: about half a second for the whole file.
  server_.set_rate_limit(1 << 20);

  std::string url = server_.url("/f");
  std::string target_text = target().string();
  std::string log_text = log().string();
  std::string part_text = std::to_string(kPartSize);
  const char* child_argv[] = {TALVERO_DOWNLOAD_CHILD, url.c_str(),       target_text.c_str(),
                              log_text.c_str(),       part_text.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TALVERO_DOWNLOAD_CHILD, nullptr, nullptr,
                        const_cast<char**>(child_argv), environ),
            0);
  bool half = testutil::eventually([&] { return bytes_on_disk(target()) >= kSize / 2; });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(half);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
  ASSERT_FALSE(std::filesystem::exists(target()));

  server_.set_rate_limit(0);
  uint64_t on_disk = bytes_on_disk(target());
  std::size_t ranges_before = server_.ranges("/f").size();
  DownloadOptions options = small_parts();
  options.part_size = kPartSize;
  options.parallel_threshold = 2 * kPartSize;
  ASSERT_TRUE(fetch("/f", options).ok());
  EXPECT_EQ(testutil::read_file(target()), bytes);
  auto ranges = server_.ranges("/f");
  uint64_t requested = 0;
  for (std::size_t i = ranges_before; i < ranges.size(); ++i) requested += asked(ranges[i]);
  EXPECT_EQ(requested, kSize - on_disk);
  EXPECT_EQ(reports_.front().done, on_disk);
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("file.bin"));
}

}  // namespace
}  // namespace talvero::bootwell::testing
