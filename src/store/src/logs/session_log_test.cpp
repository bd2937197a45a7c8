/*
 * Runs the session log and the diagnostics commands against real files in a temporary data folder.
 * The log is state of the whole process, so the fixture closes it around each test and points the
 * data root at its own folder. A fake clock makes time stamps and file names exact, which lets
 * most tests compare whole lines. Redirecting the standard streams cannot be undone through the
 * log's functions, so that test runs in a forked child.
 */
#include "talvero/store/session_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "store_test_env.h"
#include "talvero/common/testing.h"
#include "talvero/common/thread.h"
#include "talvero/store/log_commands.h"

namespace talvero::store {
namespace {

using talvero::testutil::read_file;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;
using ::testing::HasSubstr;

constexpr int64_t k2025_03_04_050607 = 1741064767;
// The same day 18366 seconds earlier, one second after midnight UTC.
constexpr int64_t k2025_03_04_000001 = 1741046401;

UtcTime at(int64_t unix_seconds) { return UtcTime{std::chrono::seconds(unix_seconds)}; }

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without a line break still counts, and a final line break adds no empty line:
    // "a\nb\n" gives two lines.
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A data folder of its own and no log open before and after each test.
class SessionLogTest : public ::testing::Test {
 protected:
  // Closes whatever log an earlier test may have left open, so that `session_log_path` starts out
  // empty.
  SessionLogTest() : env_("TALVERO_DATA_ROOT", dir_.path().string()) { close_session_log(); }
  ~SessionLogTest() override {
    // Also makes the log forget `clock_`, which is destroyed right after this body.
    close_session_log();
    // The handler is set for the whole process and would otherwise outlast the test that installed
    // it.
    set_panic_handler({});
  }

  std::filesystem::path open_at(int64_t unix_seconds) {
    // Set before opening, because the date in the file name is taken from this clock.
    clock_.set_utc(at(unix_seconds));
    // Without the redirection, so that the test program keeps its own output.
    auto path = open_session_log({.redirect_standard_streams = false, .clock = &clock_});
    EXPECT_TRUE(path.has_value());
    return path.value_or(std::filesystem::path());
  }
  // Needs an open log: the path is taken from the optional without a check.
  std::vector<std::string> log_lines() { return lines_of(read_file(*session_log_path())); }

  // Has to stand before `env_`, whose value is taken from this folder's path.
  TempDir dir_;
  ScopedEnv env_;
  FakeClock clock_;
};

TEST_F(SessionLogTest, FileIsNamedByUtcDateAndStartsWithTheSessionLine) {
  std::filesystem::path path = open_at(k2025_03_04_050607);
  EXPECT_EQ(path, dir_.path() / "logs" / "talvero-2025-03-04.log");
  EXPECT_EQ(session_log_path(), path);
  write_log_line("app", "setup started");
  EXPECT_THAT(log_lines(),
              ::testing::ElementsAre(
                  "2025-03-04T05:06:07Z [diagnostics] session started; log=" + path.string(),
                  "2025-03-04T05:06:07Z [app] setup started"));
}

TEST_F(SessionLogTest, StartsOfOneDayAppendAndALateStartKeepsItsFileAfterMidnight) {
  std::filesystem::path first = open_at(k2025_03_04_000001);
  write_log_line("app", "first run");
  close_session_log();
  std::filesystem::path second = open_at(k2025_03_04_000001 + 86398);  // 23:59:59
  EXPECT_EQ(first, second);
  // Two seconds on from 23:59:59 is 00:00:01 of the next day, so a file named by the time of
  // writing would be a new one.
  clock_.advance(std::chrono::seconds(2));
  write_log_line("app", "after midnight");
  std::vector<std::string> lines = log_lines();
  // Two session lines and two messages: the second opening appended to the file instead of
  // emptying it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2025-03-04T00:00:01Z [app] first run");
  EXPECT_THAT(lines[2], HasSubstr("2025-03-04T23:59:59Z [diagnostics] session started"));
  EXPECT_EQ(lines[3], "2025-03-05T00:00:01Z [app] after midnight");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "talvero-2025-03-05.log"));
}

TEST_F(SessionLogTest, NothingIsWrittenWhileNoLogIsOpen) {
  write_log_line("app", "lost");
  log_startup_mark("lost too");
  EXPECT_EQ(session_log_path(), std::nullopt);
  // Writing must not create the folder either; that is left to opening the log.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
}

TEST_F(SessionLogTest, UnmakeableFolderLeavesNoLog) {
  // A plain file under the folder's name makes creating the folder fail.
  write_file(dir_.path() / "logs", "a file where the folder belongs");
  EXPECT_EQ(open_session_log({.redirect_standard_streams = false, .clock = &clock_}), std::nullopt);
  EXPECT_EQ(session_log_path(), std::nullopt);
}

// A FIFO in the log's place does not hold the start: the program goes on without a log.
TEST_F(SessionLogTest, AFifoInTheLogsPlaceIsNoLog) {
  std::filesystem::create_directories(dir_.path() / "logs");
  clock_.set_utc(at(k2025_03_04_050607));
  // The name has to match the date of the fake clock, or opening would create a regular file
  // beside the FIFO. A plain blocking open for writing would wait here for a reader.
  ASSERT_EQ(::mkfifo((dir_.path() / "logs" / "talvero-2025-03-04.log").c_str(), 0600), 0);
  EXPECT_EQ(open_session_log({.redirect_standard_streams = false, .clock = &clock_}), std::nullopt);
  EXPECT_EQ(session_log_path(), std::nullopt);
}

// On a full disk a log line is lost whole: the next line that fits starts a line of its own.
TEST_F(SessionLogTest, ALineThatDoesNotFitIsNotWrittenAtAll) {
  const auto path = open_at(k2025_03_04_050607);
  const auto before = read_file(path);
  // Leaves room for 30 bytes. The time stamp, the blank and the tag already take 31, so a write
  // that stopped at the limit would leave a torn line.
  const int answer = store::testutil::with_file_size_limit(before.size() + 30, [] {
    write_log_line("runtime", "a line far longer than the thirty bytes that still fit");
    return 0;
  });
  ASSERT_EQ(answer, 0);
  EXPECT_EQ(read_file(path), before);
  // Outside the limit again: this line has to start on its own and be the one line added.
  write_log_line("app", "next");
  EXPECT_THAT(log_lines().back(), ::testing::EndsWith(" [app] next"));
  EXPECT_EQ(log_lines().size(), lines_of(before).size() + 1);
}

TEST(SingleLineTest, EveryLineBreakBecomesOneBlank) {
  EXPECT_EQ(to_single_line("a\r\nb"), "a  b");
  EXPECT_EQ(to_single_line("\nx\r"), " x ");
  // The three bytes are the Unicode line separator U+2028, which is left alone, as is the tab;
  // just \r and \n are replaced.
  EXPECT_EQ(to_single_line("tab\tand \xE2\x80\xA8 stay"), "tab\tand \xE2\x80\xA8 stay");
}

TEST_F(SessionLogTest, MessageWithLineBreaksStaysOneLine) {
  open_at(k2025_03_04_050607);
  write_log_line("runtime", "one\r\ntwo\nthree");
  EXPECT_EQ(log_lines().back(), "2025-03-04T05:06:07Z [runtime] one  two three");
}

TEST(BoundLogMessageTest, ALongMessageIsCutAtACharacterAndSaysHowMuchWent) {
  const std::size_t max = kMaxLogMessageBytes;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // With the euro sign after max - 1 letters, one of its bytes fits and two do not. The one that
  // fits goes too, which makes 3 bytes cut. Three letters fewer leave room for the whole sign, so
  // just the b is cut. The byte 0xFF begins no character, so the cut stays exactly at the limit.
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"fits", std::string(max, 'a'), std::string(max, 'a')},
      {"one byte over", std::string(max + 1, 'a'), std::string(max, 'a') + " [... 1 bytes cut]"},
      {"cut through a character", std::string(max - 1, 'a') + euro,
       std::string(max - 1, 'a') + " [... 3 bytes cut]"},
      {"whole character at the end", std::string(max - 3, 'a') + euro + "b",
       std::string(max - 3, 'a') + euro + " [... 1 bytes cut]"},
      {"not UTF-8 stays bytes", std::string(max, '\xff') + "x",
       std::string(max, '\xff') + " [... 1 bytes cut]"},
  };
  for (const Case& c : cases) {
    // Compared, not printed: a failure would fill the screen.
    EXPECT_TRUE(bound_log_message(c.message) == c.want) << c.name;
  }
  // Only the beginning at hand, the rest counted.
  EXPECT_EQ(bound_log_message("abc", 7), "abc [... 7 bytes cut]");
  // A count of zero adds no note.
  EXPECT_EQ(bound_log_message("abc", 0), "abc");
}

TEST_F(SessionLogTest, OneHugeMessageBecomesOneBoundedLine) {
  open_at(k2025_03_04_050607);
  // Three MiB, well past the limit, so the context at the end falls away with the cut part.
  const std::string huge(3 * 1024 * 1024, 'x');
  ASSERT_TRUE(diagnostics_log("info", huge, std::string(" ctx\n"))->is_null());
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The 8 bytes beside the message are the separator " | " with three and the context with five,
  // its line break included. They are counted as cut although they never reach the file.
  EXPECT_TRUE(lines[1] == "2025-03-04T05:06:07Z [ui:info] " +
                              std::string(kMaxLogMessageBytes, 'x') + " [... " +
                              std::to_string(huge.size() + 8 - kMaxLogMessageBytes) + " bytes cut]")
      << lines[1].size() << " bytes";
}

TEST(UtcTimestampTest, WholeSecondsAndNothingBefore1970) {
  // The 999 milliseconds are dropped, not rounded up to the next second.
  FakeClock clock(at(k2025_03_04_050607) + std::chrono::milliseconds(999));
  EXPECT_EQ(utc_timestamp(clock), "2025-03-04T05:06:07Z");
  // Five seconds before 1970 is written as 1970 itself.
  clock.set_utc(at(-5));
  EXPECT_EQ(utc_timestamp(clock), "1970-01-01T00:00:00Z");
  // This overload reads the real clock, so just the shape can be checked.
  EXPECT_THAT(utc_timestamp(),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
}

struct UiLineCase {
  const char* name;
  // The context is optional, as in the command: a missing one and an empty one are separate cases
  // that must give the same line.
  std::string level, message;
  std::optional<std::string> context;
  std::string want;  // the line after the time stamp
};

class DiagnosticsLogTest : public SessionLogTest,
                           public ::testing::WithParamInterface<UiLineCase> {};

TEST_P(DiagnosticsLogTest, WritesOneUiLine) {
  const UiLineCase& c = GetParam();
  open_at(k2025_03_04_050607);
  std::optional<std::string_view> context;
  // A view into the parameter's own string, which lives longer than this call.
  if (c.context) context = *c.context;
  auto r = diagnostics_log(c.level, c.message, context);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  std::vector<std::string> lines = log_lines();
  // The session line comes first, so the line under test is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "2025-03-04T05:06:07Z " + c.want);
}

// Besides the plain cases the table covers levels that are not known words. A bracket or a line
// break in the level must neither end the tag early nor begin a line of its own, and capital
// letters do not match. A blank context leaves no separator behind, while a context with text
// keeps its outer blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagnosticsLogTest,
    ::testing::Values(
        UiLineCase{"no_context", "warn", "saved", std::nullopt, "[ui:warn] saved"},
        UiLineCase{"blank_context", "info", "saved", "   ", "[ui:info] saved"},
        UiLineCase{"empty_context", "info", "saved", "", "[ui:info] saved"},
        UiLineCase{"context_kept_untrimmed", "error", "failed", " x ", "[ui:error] failed |  x "},
        UiLineCase{"context_line_breaks", "info", "a", "b\nc", "[ui:info] a | b c"},
        UiLineCase{"unknown_level", "update x", "m", std::nullopt, "[ui:info] m"},
        UiLineCase{"level_cannot_close_the_tag", "warn] [app", "m", std::nullopt, "[ui:info] m"},
        UiLineCase{"level_cannot_start_a_line", "info\r\n2025-01-01T00:00:00Z [panic", "m",
                   std::nullopt, "[ui:info] m"},
        UiLineCase{"level_is_case_sensitive", "ERROR", "m", std::nullopt, "[ui:info] m"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionLogTest, LogPathIsNullWithoutLogAndTextWithOne) {
  // Having no log is an answer, null, and not an error.
  auto none = diagnostics_log_path();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  std::filesystem::path path = open_at(k2025_03_04_050607);
  auto some = diagnostics_log_path();
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, Json(path.string()));
}

TEST_F(SessionLogTest, OpenLogFolderUsesTheLogsFolderAndReportsFailures) {
  // Collects what the opener is given, so no file manager is started and the number of calls can
  // be checked.
  std::vector<std::filesystem::path> opened;
  FolderOpener record = [&](const std::filesystem::path& folder) -> Status<std::string> {
    opened.push_back(folder);
    return Unit{};
  };
  // No log open: <data_root>/logs is made and shown.
  auto r = diagnostics_open_log_folder(record);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], dir_.path() / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "logs"));

  // Stands in for a system that cannot show the folder; its text has to come back behind the
  // German message.
  FolderOpener refuse = [](const std::filesystem::path&) -> Status<std::string> {
    return err(std::string("No such file or directory"));
  };
  auto refused = diagnostics_open_log_folder(refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            Json("Ordner konnte nicht geöffnet werden: No such file or directory"));
}

TEST_F(SessionLogTest, OpenLogFolderFailsWhenTheFolderCannotBeMade) {
  // The same obstacle as for opening the log, this time met by the command.
  write_file(dir_.path() / "logs", "a file where the folder belongs");
  bool called = false;
  auto r = diagnostics_open_log_folder([&](const std::filesystem::path&) -> Status<std::string> {
    called = true;
    return Unit{};
  });
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is_string());
  EXPECT_THAT(r.error().get<std::string>(),
              ::testing::StartsWith("Log-Ordner konnte nicht vorbereitet werden: "));
  // An opener called now would be shown a folder that could not be prepared.
  EXPECT_FALSE(called);
}

TEST_F(SessionLogTest, OpenLogFolderFollowsTheOpenLogAndIsAbsolute) {
  // Replaces the fixture's absolute data root by a relative one for this test, so the log's own
  // path is relative as well.
  ScopedEnv relative("TALVERO_DATA_ROOT", std::filesystem::relative(dir_.path()).string());
  open_at(k2025_03_04_050607);
  std::filesystem::path shown;
  auto r = diagnostics_open_log_folder([&](const std::filesystem::path& folder) {
    shown = folder;
    return Status<std::string>(Unit{});
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(shown.is_absolute()) << shown;
  // Compared as places on disk and not as text, because making a path absolute may leave ".."
  // parts in it.
  EXPECT_TRUE(std::filesystem::equivalent(shown, dir_.path() / "logs"));
}

TEST_F(SessionLogTest, StartupMarksCountFromTheFirst) {
  open_at(k2025_03_04_050607);
  StartupMarks marks(clock_);
  marks.mark("diagnostics ready");
  // 1234999 microseconds are cut to 1234 milliseconds, not rounded to 1235; the wall clock moves
  // along and its stamp shows one second more.
  clock_.advance(std::chrono::microseconds(1234999));
  marks.mark("migration\nchecked");
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2025-03-04T05:06:07Z [startup] +0ms diagnostics ready");
  EXPECT_EQ(lines[2], "2025-03-04T05:06:08Z [startup] +1234ms migration checked");

  // Counts from the first such mark in the process, possibly made by an earlier test, and by the
  // system clock. The number is therefore open and just the form is checked.
  log_startup_mark("process mark");
  EXPECT_THAT(log_lines().back(),
              ::testing::MatchesRegex(R"(.* \[startup\] \+[0-9]+ms process mark)"));
}

TEST_F(SessionLogTest, PanicOfANamedThreadIsLoggedUnderPanic) {
  open_at(k2025_03_04_050607);
  install_panic_log_hook();
  // The exception leaves the thread's function uncaught, which is what brings the panic handler
  // into play.
  auto t = spawn_named_thread("talvero-boom", [] { throw std::runtime_error("bad\nthing"); });
  ASSERT_TRUE(t.ok());
  // Joined before reading, so that the handler has written its line by then.
  t->join();
  // Two line breaks have become blanks: the one the hook puts after the thread name and the one in
  // the exception's text.
  EXPECT_EQ(log_lines().back(),
            "2025-03-04T05:06:07Z [panic] panicked at thread 'talvero-boom': bad thing");
}

// The standard streams and the children that inherit them write into the log, without a time.
TEST_F(SessionLogTest, StandardStreamsAreRedirectedIntoTheLog) {
  // The redirection replaces the standard streams for good, so it happens in a child and the test
  // program keeps its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clock_.set_utc(at(k2025_03_04_050607));
    // `_exit` ends the child without running the exit handlers and buffers it shares with the test
    // program; the code 2 tells the parent that no log could be opened.
    if (!open_session_log({.redirect_standard_streams = true, .clock = &clock_})) _exit(2);
    std::fprintf(stderr, "[runtime] from stderr\n");
    std::printf("from stdout\n");
    // Standard output is buffered once it leads to a file. Unflushed, this line would be lost at
    // `_exit`, and here it also has to come before the grandchild's.
    std::fflush(stdout);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // The shell knows nothing of the log; its line gets there through the standard error it
      // inherits.
      execl("/bin/sh", "sh", "-c", "echo from child >&2", static_cast<char*>(nullptr));
      _exit(3);
    }
    int st = 0;
    // Waiting here puts the shell's line in the file before the child ends and the parent reads.
    waitpid(grandchild, &st, 0);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Read by its full name, because the log was opened in the child and the parent's own path slot
  // is still empty.
  std::vector<std::string> lines =
      lines_of(read_file(dir_.path() / "logs" / "talvero-2025-03-04.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("[diagnostics] session started"));
  // Text from the streams goes into the file directly and so has neither a time stamp nor a tag
  // added.
  EXPECT_EQ(lines[1], "[runtime] from stderr");
  EXPECT_EQ(lines[2], "from stdout");
  EXPECT_EQ(lines[3], "from child");
}

}  // namespace
}  // namespace talvero::store
