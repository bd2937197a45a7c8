/*
 * Reads the log back from disk to check its exact bytes. A fake clock fixes the time stamps where
 * they matter; the other tests use the default clock and look only at the texts or at the missing
 * file.
 */
#include "talvero/bootwell/files/setup_log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;

UtcTime at_unix(int64_t seconds) { return UtcTime{std::chrono::seconds(seconds)}; }

TEST(SetupLogTest, CreatesTheFolderAndAppendsTextsAsTheyAre) {
  TempDir dir;
  FakeClock clock(at_unix(1700000000));
  fs::path log = dir / "logs" / "setup.log";
  append_setup_log(log, "setup started", clock);
  clock.advance(std::chrono::seconds(5));
  append_setup_log(log, "x failed\nstderr:\n  \"quoted\" \\ kept", clock);
  EXPECT_EQ(read_file(log),
            "[1700000000] setup started\n"
            "[1700000005] x failed\nstderr:\n  \"quoted\" \\ kept\n");
}

TEST(SetupLogTest, AClockBefore1970WritesZero) {
  TempDir dir;
  FakeClock clock(at_unix(-50));
  append_setup_log(dir / "setup.log", "early", clock);
  EXPECT_EQ(read_file(dir / "setup.log"), "[0] early\n");
}

TEST(SetupLogTest, AnUnwritableLogIsIgnored) {
  TempDir dir;
  // A plain file blocks the folder's name, which makes the log unwritable even for root, unlike a
  // permission bit.
  testutil::write_file(dir / "logs", "a file where the folder should be");
  append_setup_log(dir / "logs" / "setup.log", "lost");
  EXPECT_FALSE(fs::exists(dir / "logs" / "setup.log"));
  EXPECT_EQ(read_file(dir / "logs"), "a file where the folder should be");
}

TEST(SetupLogTest, EntriesOfConcurrentWritersNeverInterleave) {
  TempDir dir;
  fs::path log = dir / "setup.log";
  // Long entries make a torn write visible: a piece of another entry would change a line's length
  // or content.
  const std::string body(3000, 'x');
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) append_setup_log(log, std::to_string(w) + body);
    });
  }
  // All writers must be done before the file is read, or entries would be missing from the count.
  for (auto& t : writers) t.join();
  std::istringstream lines(read_file(log));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto text = line.substr(line.find("] ") + 2);
    // One digit for the writer and 3000 "x" give 3001 characters.
    ASSERT_EQ(text.size(), body.size() + 1) << "line " << count;
    EXPECT_EQ(text.substr(1), body);
  }
  // Four writers with 100 entries each; a lower count means a lost entry.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace talvero::bootwell
