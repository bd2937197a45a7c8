/*
 * Tests the date, word and day helpers through tables, and run_retention through real files in a
 * data root with a settable date. The retention tests write a history, totals or session logs, run
 * once or more, and then compare file contents, the number of callback calls and the log text.
 * Several of them make one step fail, by putting a folder where a file belongs or by blocking the
 * save, to show that the history stays complete and the log cleanup still runs.
 */
#include "talvero/store/retention.h"

#include <gtest/gtest.h>

#include "store_test_env.h"
#include "talvero/store/history.h"
#include "talvero/store/paths.h"
#include "talvero/store/totals.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;
using talvero::testutil::read_file;
using talvero::testutil::write_file;
using testutil::DataRootEnv;
using testutil::inode_of;

// Builds one history line through transcript_line, so that expected contents can be compared byte
// for byte with what a prune leaves. Without a duration the entry adds nothing to the seconds.
std::string entry_line(const std::string& ts, const std::string& text,
                       std::optional<double> duration = std::nullopt) {
  return transcript_line({ts, text, std::nullopt, duration}) + "\n";
}

// The parse result is used unchecked, so the argument must be a valid date.
int64_t day_of(const char* date) { return days_from_civil(*parse_civil_date(date)); }

// With today at 2025-03-01, entries dated 2024-12-31 or earlier are old (60 days) and those from
// 2025-01-01 on are not (59 days). pruned_events_ adds up over all runs of a test, so later checks
// expect the running count.
class RetentionTest : public ::testing::Test {
 protected:
  void run() {
    run_retention(env_.clock(), [this] { ++pruned_events_; });
  }
  std::string history() { return read_file(transcripts_path()); }
  Gesamtzahlen totals() { return read_total_stats(totals_path()).value(); }

  DataRootEnv env_{"2025-03-01"};
  int pruned_events_ = 0;
};

TEST(ParseDatePrefixTest, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Only the first ten bytes matter. "+2025-3-04" fills them exactly and parses, "2025-3-4T05"
  // leaves "4T0" as its day, "0002025-03-" is cut before its second dash, and "99999999999-01-01"
  // is cut before its first.
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", day_of("2025-03-04")},
      {"2025-03-04", day_of("2025-03-04")},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29", day_of("2024-02-29")},
      {"2025-02-31", day_of("2025-03-03")},  // the day is not checked against the month
      {"+2025-3-04", day_of("2025-03-04")},
      {"0002025-03-", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025-01-32", std::nullopt},
      {"2025-01-00", std::nullopt},
      {"2025-3-4T05", std::nullopt},
      {"2025-03-0", std::nullopt},
      {"2025-03-0\xC3\xA4", std::nullopt},  // the 10th byte is inside a character
      {"gestern", std::nullopt},
      {"", std::nullopt},
      {"99999999999-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_prefix(c.text), c.want) << c.text;
  }
}

TEST(CountWordsTest, Table) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // The row with five words separates its letters by a no-break space, an ideographic space, a
  // line separator and a next-line character. In the last row the comma joins two words into one,
  // which gives 2.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"eins zwei", 2},
      {"  eins\t\tzwei\r\ndrei ", 3},
      {"a\u00A0b\u3000c\u2028d\u0085e", 5},
      {"Grüße,aus Köln!", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_words(c.text), c.want) << c.text;
  }
}

TEST(UtcDayNumberTest, CountsWholeDaysAndClampsBefore1970) {
  // Five seconds before 1970 still gives day 0, and 86399 is the last second of that day.
  FakeClock clock(UtcTime(std::chrono::seconds(-5)));
  EXPECT_EQ(utc_day_number(clock), 0);
  clock.set_utc(UtcTime(std::chrono::seconds(86399)));
  EXPECT_EQ(utc_day_number(clock), 0);
  clock.set_utc(UtcTime(std::chrono::seconds(86400)));
  EXPECT_EQ(utc_day_number(clock), 1);
}

// An entry 60 or more days old goes, a younger one stays, across month and year ends and leap
// days (2000 is a leap year, 2100 is not).
TEST(RetentionAgeTest, EntriesAtTheBoundary) {
  struct Case {
    const char* today;
    const char* ts;
    bool removed;
  };
  // Only the date part counts, not the time: 23:59:59 on 1 January is as old as midnight. For the
  // leap year, 2 January to 1 March 2024 is 30 + 29 = 59 days, where 2025 needs 1 January for 31 +
  // 28 = 59.
  const Case cases[] = {
      {"2025-03-01", "2025-01-01T23:59:59Z", false},  // 59 days
      {"2025-03-01", "2024-12-31T00:00:00Z", true},   // 60
      {"2025-03-01", "2024-12-30T12:00:00Z", true},   // 61
      {"2024-03-01", "2024-01-02T00:00:00Z", false},  // 59 over 29 February
      {"2024-03-01", "2024-01-01T00:00:00Z", true},   // 60
      {"2025-01-30", "2024-12-02T00:00:00Z", false},  // 59 over the year end
      {"2025-01-30", "2024-12-01T00:00:00Z", true},   // 60
      {"2000-02-29", "2000-01-01T00:00:00Z", false},  // 59
      {"2000-02-29", "1999-12-31T00:00:00Z", true},   // 60
      {"2100-03-01", "2100-01-01T00:00:00Z", false},  // 59
      {"2100-03-01", "2099-12-31T00:00:00Z", true},   // 60
      {"2025-03-01", "2025-03-02T00:00:00Z", false},  // in the future
      {"2025-03-01", "gestern", false},
      {"2025-03-01", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.today) + " / " + c.ts);
    // A new data root for each case, so the totals and the event count start from nothing.
    DataRootEnv env(c.today);
    write_file(transcripts_path(), entry_line(c.ts, "Text"));
    int events = 0;
    run_retention(env.clock(), [&] { ++events; });
    // The history holds a single entry, so an empty file means that it was removed.
    EXPECT_EQ(read_file(transcripts_path()).empty(), c.removed);
    EXPECT_EQ(events, c.removed ? 1 : 0);
    EXPECT_EQ(load_total_stats().diktate, c.removed ? 1u : 0u);
  }
}

TEST(RetentionAgeTest, SessionLogsAtTheBoundary) {
  struct Case {
    const char* today;
    const char* name;
    bool deleted;
  };
  // The last three names stay whatever their age: one has no date, one differs in case, and one
  // does not end in ".log".
  const Case cases[] = {
      {"2025-03-01", "talvero-2025-01-01.log", false},  // 59 days
      {"2025-03-01", "talvero-2024-12-31.log", true},   // 60
      {"2025-03-01", "talvero-2024-12-30.log", true},   // 61
      {"2024-03-01", "talvero-2024-01-02.log", false},  // 59 over 29 February
      {"2024-03-01", "talvero-2024-01-01.log", true},   // 60
      {"2025-03-01", "talvero-session.log", false},
      {"2025-03-01", "TALVERO-2024-01-01.LOG", false},
      {"2025-03-01", "talvero-2024-01-01.log.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.today) + " / " + c.name);
    DataRootEnv env(c.today);
    write_file(logs_dir() / c.name, "line\n");
    // No history is written here, and an empty callback is allowed.
    run_retention(env.clock(), nullptr);
    EXPECT_EQ(fs::exists(logs_dir() / c.name), !c.deleted);
    EXPECT_EQ(env.log().find("1 Protokolldateien älter als 60 Tage entfernt") != std::string::npos,
              c.deleted)
        << env.log();
  }
}

TEST_F(RetentionTest, RollsUpAcrossYearEndAndLeapDayWithoutCountingTwice) {
  // The first four dated entries are at least 60 days old. The no-break space splits the first
  // text into two words, and the empty text counts as an entry with no words.
  write_file(transcripts_path(), entry_line("2024-02-29T10:00:00Z", "Schalttag\u00A0Eintrag", 2.5) +
                                     entry_line("2024-12-30T23:59:59Z", "eins zwei", 1.0) +
                                     entry_line("2024-12-30T23:59:59Z", "") +
                                     "kein JSON, bleibt stehen\n" +
                                     entry_line("2024-12-31T08:00:00Z", "drei") +
                                     entry_line("2025-01-01T00:00:00Z", "vier fünf", 4.0) +
                                     entry_line("2025-01-01T12:00:00Z", "sechs", 0.5));
  run();
  // Four entries, 2 + 2 + 0 + 1 = 5 words and 2.5 + 1.0 = 3.5 seconds. The two entries of 30
  // December share a date, so there are three days.
  EXPECT_EQ(totals(), (Gesamtzahlen{4, 5, 3.5, 3, "2024-12-31"}));
  // What stays keeps its order, including the line that is not JSON.
  EXPECT_EQ(history(), "kein JSON, bleibt stehen\n" +
                           entry_line("2025-01-01T00:00:00Z", "vier fünf", 4.0) +
                           entry_line("2025-01-01T12:00:00Z", "sechs", 0.5));
  EXPECT_EQ(pruned_events_, 1);
  EXPECT_NE(env_.log().find("[retention] 4 Verlaufseinträge älter als 60 Tage entfernt\n"),
            std::string::npos)
      << env_.log();

  // The same day again: nothing is old, nothing changes.
  ino_t before = inode_of(transcripts_path());
  run();
  // An unchanged inode shows that the file was not replaced by a new one, which equal contents
  // alone would not prove.
  EXPECT_EQ(inode_of(transcripts_path()), before);
  EXPECT_EQ(pruned_events_, 1);

  // The next day the two entries of 1 January are 60 days old.
  env_.set_today("2025-03-02");
  run();
  // Only the new entries are added to the earlier totals: 4 + 2 entries, 5 + 3 words, 3.5 + 4.5
  // seconds and one more day.
  EXPECT_EQ(totals(), (Gesamtzahlen{6, 8, 8.0, 4, "2025-01-01"}));
  EXPECT_EQ(history(), "kein JSON, bleibt stehen\n");
  EXPECT_EQ(pruned_events_, 2);
}

TEST_F(RetentionTest, EntriesUpToGezaehltBisAreRemovedButNotCounted) {
  write_file(totals_path(),
             R"({"diktate": 1, "woerter": 1, "tage": 1, "gezaehlt_bis": "2025-01-10"})");
  // On 12 March, 11 January is exactly 60 days back (20 + 28 + 12), so both entries are old.
  env_.set_today("2025-03-12");
  write_file(transcripts_path(), entry_line("2025-01-10T09:00:00Z", "schon gezählt") +
                                     entry_line("2025-01-11T09:00:00Z", "neu", 1.5));
  run();
  // Only "neu" is added: one entry, one word, 1.5 seconds and one day on top of the stored values.
  // The seconds missing from the stored file read as zero.
  EXPECT_EQ(totals(), (Gesamtzahlen{2, 2, 1.5, 2, "2025-01-11"}));
  EXPECT_EQ(history(), "");
}

TEST_F(RetentionTest, AllOldEntriesAlreadyCountedLeaveTheTotalsFileAlone) {
  // The stored date lies after the old entry, so roll_up finds nothing to count and the save is
  // skipped.
  const std::string stored = R"({"diktate": 9, "gezaehlt_bis": "2025-01-10"})";
  write_file(totals_path(), stored);
  write_file(transcripts_path(), entry_line("2024-12-01T09:00:00Z", "alt") +
                                     entry_line("2025-02-01T09:00:00Z", "jung"));
  run();
  EXPECT_EQ(read_file(totals_path()), stored);
  // The old entry still leaves the history and the callback still runs, because removal does not
  // depend on counting.
  EXPECT_EQ(history(), entry_line("2025-02-01T09:00:00Z", "jung"));
  EXPECT_EQ(pruned_events_, 1);
}

TEST_F(RetentionTest, HistoryWithoutOldEntriesIsNotRewritten) {
  // The leading spaces and the broken line would reveal a rewrite that reformats lines.
  const std::string content = "  {\"ts\":\"2025-02-01T09:00:00Z\",\"text\":\"jung\"}\nkaputt\n";
  write_file(transcripts_path(), content);
  ino_t before = inode_of(transcripts_path());
  run();
  EXPECT_EQ(inode_of(transcripts_path()), before);
  EXPECT_EQ(history(), content);
  EXPECT_EQ(pruned_events_, 0);
  // With nothing old, the prune returns before it touches the totals, so no file is created for
  // them.
  EXPECT_FALSE(fs::exists(totals_path()));
  EXPECT_EQ(env_.log().find("[retention]"), std::string::npos) << env_.log();
}

TEST_F(RetentionTest, PruneKeepsUnreadableLinesAsTheyWere) {
  // The byte \xff is not valid UTF-8, so the line yields no entry and stays although its date is
  // old.
  const std::string broken = "{\"ts\":\"2024-01-01T00:00:00Z\",\"text\":\"kaputt \xff\"}";
  write_file(transcripts_path(), broken + "\n" + entry_line("2024-01-01T00:00:00Z", "alt") +
                                     "\r\n{\"ts\":\"2024-01-02T00:00:00Z\"}\r\n");
  run();
  // The line without a text also stays, with its own \r\n ending. The blank line between the
  // entries is dropped by the rewrite.
  EXPECT_EQ(history(), broken + "\n{\"ts\":\"2024-01-02T00:00:00Z\"}\r\n");
  EXPECT_EQ(totals().diktate, 1u);
}

// A totals file that is there but unreadable is never replaced by a roll-up from zero: the
// whole history part waits for a later start.
TEST(RetentionTotalsTest, UnreadableTotalsSkipTheRollUp) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: a folder in place of the file
    const char* logged;
  };
  // Both kinds of failure must stop the roll-up: contents that parse wrongly, including valid JSON
  // with a value that is not accepted, and a path that cannot be read as a file.
  const Case cases[] = {
      {"negative", R"({"diktate": -1, "woerter": 400})", "parse: "},
      {"null seconds", R"({"diktate": 4, "sprechsekunden": null})", "parse: "},
      {"not JSON", "{\"diktate\": 4", "parse: "},
      {"folder", std::nullopt, "io: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRootEnv env("2025-03-01");
    if (c.content) {
      write_file(totals_path(), *c.content);
    } else {
      fs::create_directories(totals_path());
    }
    // The entry and the log file below are both 90 days old, so only the unreadable totals can
    // keep the entry in place.
    const std::string history = entry_line("2024-12-01T09:00:00Z", "alt", 3.0);
    write_file(transcripts_path(), history);
    write_file(logs_dir() / "talvero-2024-12-01.log", "old\n");
    int events = 0;
    run_retention(env.clock(), [&] { ++events; });
    EXPECT_EQ(read_file(transcripts_path()), history);
    if (c.content) {
      EXPECT_EQ(read_file(totals_path()), *c.content);
    }
    EXPECT_EQ(events, 0);
    EXPECT_NE(env.log().find(std::string("[retention] Gesamtzahlen nicht lesbar, Verlauf bleibt "
                                         "unverändert: ") +
                             c.logged),
              std::string::npos)
        << env.log();
    // Old session logs go all the same.
    EXPECT_FALSE(fs::exists(logs_dir() / "talvero-2024-12-01.log"));
  }
}

TEST_F(RetentionTest, NonFiniteDurationsNeverReachTheTotals) {
  // 1e308 + 1e308 exceeds the range of a double, so the second duration is left out. The third one
  // fits again and is added, and all three entries count.
  write_file(transcripts_path(), entry_line("2024-12-01T09:00:00Z", "a", 1e308) +
                                     entry_line("2024-12-01T09:00:01Z", "b", 1e308) +
                                     entry_line("2024-12-01T09:00:02Z", "c", 2.0));
  run();
  Gesamtzahlen t = totals();  // a null would fail this read
  EXPECT_EQ(t.diktate, 3u);
  EXPECT_TRUE(std::isfinite(t.sprechsekunden));
  EXPECT_GE(t.sprechsekunden, 1e308);
  EXPECT_EQ(history(), "");
}

TEST_F(RetentionTest, FailedHistoryReadStillDeletesOldSessionLogs) {
  // A folder at the path of the history file makes reading it fail.
  fs::create_directories(transcripts_path());
  write_file(logs_dir() / "talvero-2024-11-01.log", "old\n");
  write_file(logs_dir() / "talvero-2024-11-02.log", "old\n");
  fs::create_directories(logs_dir() / "talvero-2024-11-03.log");  // a folder is never removed
  run();
  EXPECT_FALSE(fs::exists(logs_dir() / "talvero-2024-11-01.log"));
  EXPECT_FALSE(fs::exists(logs_dir() / "talvero-2024-11-02.log"));
  EXPECT_TRUE(fs::is_directory(logs_dir() / "talvero-2024-11-03.log"));
  // The log in use is left in place by the cleanup.
  EXPECT_TRUE(fs::exists(*session_log_path()));
  std::string log = env_.log();
  EXPECT_NE(log.find("[retention] Verlauf: io: Is a directory\n"), std::string::npos) << log;
  // The count is 2, not 3: the folder has a matching old name, but only successful removals are
  // counted.
  EXPECT_NE(log.find("[retention] 2 Protokolldateien älter als 60 Tage entfernt\n"),
            std::string::npos)
      << log;
}

TEST_F(RetentionTest, FailedTotalsSaveKeepsTheHistory) {
  // The totals' folder reads as empty but takes no files: the save fails, so nothing leaves
  // the history.
  fs::create_symlink("/proc/self", env_ / "config");
  const std::string content = entry_line("2024-12-01T09:00:00Z", "alt");
  write_file(transcripts_path(), content);
  run();
  // The save comes before the history is rewritten, so its failure ends the prune with the file
  // untouched.
  EXPECT_EQ(history(), content);
  EXPECT_EQ(pruned_events_, 0);
  // This prefix belongs to the failed save. Totals that could not be read would be logged as
  // "Gesamtzahlen nicht lesbar" instead.
  EXPECT_NE(env_.log().find("[retention] Verlauf: io: "), std::string::npos) << env_.log();
}

}  // namespace
}  // namespace talvero::store
