#include "talvero/store/data_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "store_test_env.h"
#include "talvero/common/testing.h"

namespace talvero::store {
namespace {

using talvero::testutil::read_file;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(DataFilesTest, TempNamesCountAcrossTargets) {
  fs::path a = temp_path_for("/x/config/settings.json");
  fs::path b = temp_path_for("/x/config/gesamt-statistik.json");
  std::string pid = std::to_string(getpid());
  std::string an = a.filename().string(), bn = b.filename().string();
  ASSERT_EQ(an.rfind("settings.json." + pid + "-", 0), 0u) << an;
  ASSERT_EQ(bn.rfind("gesamt-statistik.json." + pid + "-", 0), 0u) << bn;
  auto number = [](const std::string& s) {
    return std::stoull(s.substr(s.rfind('-') + 1, s.size() - s.rfind('-') - 5));
  };
  EXPECT_EQ(number(bn), number(an) + 1);
  EXPECT_EQ(an.substr(an.size() - 4), ".tmp");
}

TEST(DataFilesTest, WriteCreatesParentsAndReplaces) {
  TempDir dir;
  fs::path target = dir / "a/b/settings.json";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_json_atomic(target, Json{{"active", "cpu"}}, true).ok());
  EXPECT_EQ(read_file(target), "{\n  \"active\": \"cpu\"\n}\n");
  EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(DataFilesTest, FailedReplaceKeepsOldContentAndLeavesNoTemp) {
  TempDir dir;
  fs::path target = dir / "config/settings.json";
  write_file(target / "child", "a folder stands where the file should be");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataFileError::Kind::kIo);
  EXPECT_EQ(read_file(target / "child"), "a folder stands where the file should be");
  EXPECT_EQ(files_in(dir / "config"), std::vector<std::string>{"settings.json"});
}

TEST(DataFilesTest, UncreatableParentIsAnIoError) {
  TempDir dir;
  write_file(dir / "config", "a file, not a folder");
  auto r = write_file_atomic(dir / "config/settings.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataFileError::Kind::kIo);
  EXPECT_EQ(r.error().text().rfind("io: ", 0), 0u);
}

// A writer killed at any moment leaves the old or the new content, never a mix.
TEST(DataFilesTest, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  fs::path target = dir / "config/settings.json";
  const std::string a(200000, 'a'), b(150000, 'b');
  ASSERT_TRUE(write_file_atomic(target, a).ok());
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_file_atomic(target, i % 2 ? a : b);
    }
    usleep(static_cast<useconds_t>(500 + (round * 977) % 9000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string got = read_file(target);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
  // Leftover temporaries never carry the target's own name.
  for (const auto& name : files_in(dir / "config")) {
    if (name != "settings.json") {
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    }
  }
}

TEST(DataFilesTest, ConcurrentAppendsGiveWholeLines) {
  TempDir dir;
  fs::path path = dir / "logs/transcripts.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        SortedJson line = {{"t", t}, {"i", i}, {"text", std::string(100 + i, 'x')}};
        ASSERT_TRUE(append_json_line(path, line).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string content = read_file(path);
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto parsed = parse_json_strict(std::string_view(content).substr(start, end - start));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    seen.emplace((*parsed)["t"].get<int>(), (*parsed)["i"].get<int>());
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(DataFilesTest, AppendWritesCompactSortedLine) {
  TempDir dir;
  fs::path path = dir / "x.jsonl";
  ASSERT_TRUE(append_json_line(path, SortedJson{{"ts", "t"}, {"duration_s", 1.5}}).ok());
  EXPECT_EQ(read_file(path), "{\"duration_s\":1.5,\"ts\":\"t\"}\n");
}

TEST(DataFilesTest, AppendAfterALastLineWithoutLineFeedStartsANewLine) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"", "{\"a\":1}\n"},
      {"{\"x\":0}\n", "{\"x\":0}\n{\"a\":1}\n"},
      {"{\"x\":0}", "{\"x\":0}\n{\"a\":1}\n"},
      {"{\"x\":0}\n{\"half", "{\"x\":0}\n{\"half\n{\"a\":1}\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir / "history.jsonl";
    if (!c.before.empty()) write_file(path, c.before);
    ASSERT_TRUE(append_json_line(path, Json{{"a", 1}}).ok());
    EXPECT_EQ(read_file(path), c.after) << c.before;
  }
}

TEST(DataFilesTest, ErrorForms) {
  DataFileError io = DataFileError::io("Permission denied");
  DataFileError parse = DataFileError::parse("duplicate key \"a\"");
  EXPECT_EQ(io.text(), "io: Permission denied");
  EXPECT_EQ(parse.text(), "parse: duplicate key \"a\"");
  EXPECT_EQ(to_compact_json(data_file_error_json(io)),
            R"({"kind":"Io","message":"Permission denied"})");
  EXPECT_EQ(to_compact_json(data_file_error_json(parse)),
            R"({"kind":"Parse","message":"duplicate key \"a\""})");
}

// Only a regular file within the bound is read, and nothing waits: a FIFO without a writer, a
// device that never ends, a folder and a file past the bound are Io errors at once.
TEST(DataFilesTest, ReadsRegularFilesWithinTheirBoundOnly) {
  TempDir dir;
  write_file(dir / "eight", "12345678");
  write_file(dir / "nine", "123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  struct Case {
    std::string name;
    bool not_found;
    std::string error;  // empty when the read succeeds
  };
  const Case cases[] = {
      {"eight", false, ""},
      {"nope", true, "io: No such file or directory"},
      {"nine", false, "io: File too large"},
      {"fifo", false, "io: not a regular file"},
      {"zero", false, "io: not a regular file"},
      {".", false, "io: Is a directory"},
  };
  for (const Case& c : cases) {
    auto read = read_whole_file(dir / c.name, 8);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().error.text();
      EXPECT_EQ(*read, "12345678");
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().not_found, c.not_found) << c.name;
    EXPECT_EQ(read.error().error.text(), c.error) << c.name;
  }
}

// An append to a FIFO (no reader) or a device fails at once and leaves the lock free.
TEST(DataFilesTest, AppendsToRegularFilesOnly) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    auto appended = append_json_line(dir / name, Json{{"a", 1}});
    ASSERT_FALSE(appended.ok()) << name;
    EXPECT_EQ(appended.error().text(), "io: not a regular file") << name;
  }
  std::unique_lock lock(data_file_lock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// On a disk that fills up mid-line the line is not written at all: no torn line, no line feed
// added to the last line, and the next append still starts on a line of its own.
TEST(DataFilesTest, AnAppendThatDoesNotFitLeavesTheFileAsItWas) {
  for (const std::string before : {"{\"x\":0}\n", "{\"x\":0}"}) {
    TempDir dir;
    const fs::path path = dir / "transcripts.jsonl";
    write_file(path, before);
    const int answer = testutil::with_file_size_limit(before.size() + 5, [&] {
      auto appended = append_json_line(path, Json{{"text", "ein ganzer Satz"}});
      return !appended.ok() && appended.error().text() == "io: File too large" ? 0 : 1;
    });
    EXPECT_EQ(answer, 0) << before;
    EXPECT_EQ(read_file(path), before);
    ASSERT_TRUE(append_json_line(path, Json{{"a", 1}}).ok());
    EXPECT_EQ(read_file(path), "{\"x\":0}\n{\"a\":1}\n");
  }
}

// What is written must read again: a whole file past its readers' bound is refused before
// anything is written, with the readers' own error.
TEST(DataFilesTest, AWholeFileThatItsReaderWouldRefuseIsNotWritten) {
  TempDir dir;
  const fs::path target = dir / "config/settings.json";
  write_file(target, "{}\n");
  // The pretty form of {"k": "<n x>"} and its line feed: 14 bytes beside the text.
  const auto json_of_size = [](std::size_t bytes) {
    return Json{{"k", std::string(bytes - 14, 'x')}};
  };
  struct Case {
    std::size_t bytes;
    bool written;
  };
  for (const Case c : {Case{kMaxConfigFileBytes + 1, false}, Case{kMaxConfigFileBytes, true}}) {
    SCOPED_TRACE(c.bytes);
    auto r = write_json_atomic(target, json_of_size(c.bytes), /*trailing_newline=*/true);
    if (!c.written) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "io: File too large");
      EXPECT_EQ(read_file(target), "{}\n");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(fs::file_size(target), c.bytes);
      EXPECT_TRUE(read_whole_file(target, kMaxConfigFileBytes).ok());
    }
    EXPECT_EQ(files_in(dir / "config"), std::vector<std::string>{"settings.json"});
  }
  auto lines = write_file_atomic(dir / "logs.jsonl", "12345678\n", 8);
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error().text(), "io: File too large");
  EXPECT_FALSE(fs::exists(dir / "logs.jsonl"));
}

// A history at its readers' bound takes no further line, which would make all of it unreadable;
// the refusal is logged. The file is sparse: its size counts, not its blocks.
TEST(DataFilesTest, AnAppendPastTheLogsBoundIsRefusedAndLogged) {
  testutil::DataRootEnv env;
  const fs::path path = env / "logs/transcripts.jsonl";
  const std::string line = "{\"a\":1}\n";
  write_file(path, "");
  fs::resize_file(path, kMaxLogFileBytes - line.size() - 1);
  {
    auto appended = append_json_line(path, Json{{"a", 1}});
    ASSERT_TRUE(appended.ok()) << appended.error().text();  // a line feed first, then the line
    EXPECT_EQ(fs::file_size(path), kMaxLogFileBytes);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto appended = append_json_line(path, SortedJson{{"a", 1}});
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().text(), "io: File too large");
    EXPECT_EQ(fs::file_size(path), kMaxLogFileBytes);
  }
  EXPECT_FALSE(append_json_line_unflushed(path, SortedJson{{"a", 1}}).ok());
  EXPECT_NE(env.log().find("[app] line not appended: " + path.string() +
                           " has reached its bound of 536870912 bytes"),
            std::string::npos)
      << env.log();
}

// An unflushed line is in the file at once; its flush comes when the caller asks for it.
TEST(DataFilesTest, AnUnflushedLineIsReadableBeforeItsFlush) {
  TempDir dir;
  const fs::path path = dir / "logs/transcripts.jsonl";
  auto written = append_json_line_unflushed(path, SortedJson{{"text", "hallo"}});
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(read_file(path), "{\"text\":\"hallo\"}\n");
  std::unique_lock lock(data_file_lock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the lock is not held until the flush";
  lock.unlock();
  EXPECT_TRUE(written->flush().ok());
  EXPECT_TRUE(written->flush().ok()) << "a second flush has nothing left to do";
}

}  // namespace
}  // namespace talvero::store
