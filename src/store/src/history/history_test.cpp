/*
 * Checks reading, rewriting and correcting the transcript history against real files below a
 * temporary data root. Most tests install a fixture that mixes entries with lines that are no
 * entry, run one command and compare the whole file byte for byte, since a rewrite must keep the
 * lines it cannot read. A fake correction feed records what a correction passes on and can be told
 * to fail at two of its steps. Others compare the fast ways of writing and correcting with the
 * general ones, check when a load's identity changes, and test the line reader and writer alone.
 */
#include "talvero/store/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "store_test_env.h"
#include "talvero/common/text.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

using namespace std::chrono_literals;
using talvero::testutil::read_file;
using talvero::testutil::write_file;
using testutil::DataRootEnv;
using testutil::inode_of;

const std::filesystem::path kBrokenFixture =
    std::filesystem::path(TALVERO_STORE_TESTDATA) / "transcripts_broken.jsonl";

// The fixture's lines that are no entry, byte for byte, as every rewrite must keep them.
const std::string kKeptBrokenLines[] = {
    "{\"text\":\"ohne Zeitstempel\",\"lang\":\"de\"}",
    "das ist kein JSON",
    "{\"ts\":\"2025-03-02T09:30:00Z\",\"text\":\"Dauer als Text\",\"duration_s\":\"3\"}",
    "{\"ts\":\"2025-03-03T10:00:00Z\",\"text\":\"kaputt \xff\xfe\",\"lang\":\"de\"}",
    "{\"ts\":\"2025-03-04T12:00:00Z\",\"text\":\"doppelt\",\"text\":\"zweimal\"}",
    "{\"ts\":\"2025-03-04T12:30:00Z\",\"text\":\"Nachlauf\"} x",
    "{\"ts\":\"2025-03-06T14:00:00Z\",\"text\":\"halb",
};

// The fixture as a rewrite leaves it, with the one line `changed` in place of the entry line
// at that index (0-based among all non-blank lines); an empty `changed` drops the line.
std::string rewritten_fixture(size_t index, std::string_view changed) {
  // Entries stand here in the written form, with absent members as null and numbers as 3.0,
  // because a rewrite brings them into it. They sit at indexes 0, 3, 6, 9 and 10; 9 and 10 share
  // time and text and differ in duration, which shows which of the two a command picked.
  std::vector<std::string> lines = {
      R"({"ts":"2025-03-01T08:00:00Z","text":"erste Zeile","lang":"de","duration_s":3.0})",
      kKeptBrokenLines[0],
      kKeptBrokenLines[1],
      R"({"ts":"2025-03-02T09:00:00Z","text":"andere Reihenfolge","lang":null,"duration_s":1.5})",
      kKeptBrokenLines[2],
      kKeptBrokenLines[3],
      R"({"ts":"2025-03-03T11:00:00Z","text":"Windows-Zeile","lang":null,"duration_s":null})",
      kKeptBrokenLines[4],
      kKeptBrokenLines[5],
      R"({"ts":"2025-03-05T13:00:00Z","text":"gleich","lang":null,"duration_s":2.0})",
      R"({"ts":"2025-03-05T13:00:00Z","text":"gleich","lang":null,"duration_s":4.0})",
      kKeptBrokenLines[6],
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = i == index ? changed : std::string_view(lines[i]);
    // Covers deletion: an empty replacement leaves out the line together with its line feed, so no
    // blank line remains.
    if (line.empty()) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// Notes each call and answers with what the test has set. With the fields left alone, each step
// succeeds and nothing is learned.
class FakeCorrectionFeed : public CorrectionFeed {
 public:
  Status<std::string> log_correction(std::string_view original,
                                     std::string_view corrected) override {
    // Noted before the error is looked at, so a call that fails leaves its trace too.
    logged.push_back(std::string(original) + "->" + std::string(corrected));
    if (log_error) return err(*log_error);
    return Unit{};
  }
  std::vector<std::string> learn_from_correction(std::string_view, std::string_view) override {
    ++learn_calls;
    return learned;
  }
  Status<std::string> refresh_learned_rules() override {
    ++refresh_calls;
    if (refresh_error) return err(*refresh_error);
    return Unit{};
  }

  std::vector<std::string> logged;
  std::optional<std::string> log_error;
  std::optional<std::string> refresh_error;
  std::vector<std::string> learned;
  int learn_calls = 0;
  int refresh_calls = 0;
};

class HistoryTest : public ::testing::Test {
 protected:
  // Copies the fixture into the data root, so that commands rewrite the copy and the source file
  // stays as it is for the next test.
  void install_fixture() { write_file(transcripts_path(), read_file(kBrokenFixture)); }
  std::string history() { return read_file(transcripts_path()); }

  DataRootEnv env_;
  FakeCorrectionFeed feed_;
};

TEST_F(HistoryTest, LoadSkipsBrokenLinesOnly) {
  install_fixture();
  auto loaded = history_load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().dump();
  // Five of the twelve lines are entries. Comparing the text, not parsed values, also pins the
  // order of the members, the nulls for absent ones and number forms such as 3.0.
  EXPECT_EQ(loaded->text,
            "["
            R"({"ts":"2025-03-01T08:00:00Z","text":"erste Zeile","lang":"de","duration_s":3.0},)"
            R"({"ts":"2025-03-02T09:00:00Z","text":"andere Reihenfolge","lang":null,)"
            R"("duration_s":1.5},)"
            R"({"ts":"2025-03-03T11:00:00Z","text":"Windows-Zeile","lang":null,)"
            R"("duration_s":null},)"
            R"({"ts":"2025-03-05T13:00:00Z","text":"gleich","lang":null,"duration_s":2.0},)"
            R"({"ts":"2025-03-05T13:00:00Z","text":"gleich","lang":null,"duration_s":4.0})"
            "]");
}

// Texts with escapes, control characters, every kind of Unicode, numbers in any form and
// members in any order, beside lines that are no entry, also where they look like the program's
// own lines.
const std::string kTrickyLines[] = {
    "\xEF\xBB\xBF{\"ts\":\"2025-04-07T08:00:00Z\",\"text\":\"nach BOM\"}",
    R"({"ts":"2025-04-01T08:00:00Z","text":"Anführungszeichen \"innen\" und \\ Pfad","lang":"de","duration_s":2})",
    R"({"duration_s":1e2,"lang":null,"text":"Steuerzeichen \u0000\u0001\b\f\n\r\t\u001f\u007f","ts":"2025-04-02T08:00:00Z"})",
    R"({"ts":"2025-04-03T08:00:00Z","text":"Emoji \ud83d\ude00 und 😀, CJK 日本語, \u2028\u2029, ß","lang":"ja"})",
    R"({"ts":"2025-04-04T08:00:00Z","text":"/ und \/ und <\/script>","extra":{"x":[1,2]},"duration_s":-0.0})",
    R"({"ts":"2025-04-05T08:00:00Z","text":"riesig","duration_s":1e999})",
    R"({"ts":"2025-04-06T08:00:00Z","text":"","lang":"","duration_s":0.1})",
    R"({"ts":"2025-04-08T08:00:00Z","text":"kein Ende")",
    "{\"ts\":\"2025-04-09T08:00:00Z\",\"text\":\"kaputt \xC3\"}",
    R"({"ts":"2025-04-10T08:00:00Z","text":["kein","Text"]})",
    R"(["ts","text"])",
    "   ",
    // Lines in the form the program writes, and lines that only look like it.
    R"({"ts":"2025-05-01T08:00:00Z","text":"Zitat \"x\" \\ \/ Tab\tNeu\n 😀 ü","lang":"de","duration_s":3.25})",
    R"({"ts":"2025-05-02T08:00:00Z","text":"ganz","lang":null,"duration_s":2})",
    R"({"ts":"2025-05-03T08:00:00Z","text":"ohne Dauer","lang":"en","duration_s":null})",
    R"({"ts":"2025-05-04T08:00:00Z","text":"minus null","lang":null,"duration_s":-0})",
    R"({"ts":"2025-05-05T08:00:00Z","text":"\u00fc als Escape","lang":null,"duration_s":-0.0})",
    R"({"ts":"2025-05-06T08:00:00Z","text":"hoch","lang":null,"duration_s":1e2})",
    R"({"ts":"2025-05-07T08:00:00Z","text":"zu groß","lang":null,"duration_s":1e999})",
    "{\"ts\":\"2025-05-08T08:00:00Z\",\"text\":\"kaputt \xC3\",\"lang\":null,\"duration_s\":null}",
    "{\"ts\":\"2025-05-09T08:00:00Z\",\"text\":\"\xC0\xAF\",\"lang\":null,\"duration_s\":null}",
    "{\"ts\":\"2025-05-10T08:00:00Z\",\"text\":\"roher\tTab\",\"lang\":null,\"duration_s\":null}",
    R"({"ts":"2025-05-11T08:00:00Z","text":"\ud800 allein","lang":null,"duration_s":null})",
    R"({"ts":"2025-05-12T08:00:00Z","text":"danach","lang":null,"duration_s":1}x)",
    R"({"ts":"2025-05-13T08:00:00Z","text":"Nullen","lang":null,"duration_s":01})",
    R"({"ts":"2025-05-14T08:00:00Z","text":"Punkt","lang":null,"duration_s":1.})",
    R"({"ts":"2025-05-15T08:00:00Z","text":"Escape am Ende \","lang":null,"duration_s":null})",
};

// The text the load writes is the array of the entries' objects it always answered.
TEST_F(HistoryTest, LoadWritesExactlyTheEntriesObjects) {
  const auto& lines = kTrickyLines;
  std::string content;
  // Ends each line with a carriage return as well, which the reader has to trim before it can take
  // a line for an entry.
  for (const auto& line : lines) content += line + "\r\n";
  write_file(transcripts_path(), content);

  auto entries = read_transcripts(transcripts_path());
  ASSERT_TRUE(entries.ok());
  Json before = Json::array();
  // Builds the expected array the slow way, one JSON object per entry, as the measure for the text
  // that history_load puts together from pieces.
  for (const auto& e : *entries) before.push_back(transcript_json(e));
  // Six entries come from the first twelve lines and six from the lines after them. The count
  // guards the test itself: if the reader dropped entries, both sides of the comparison below
  // could shrink alike.
  ASSERT_EQ(before.size(), 12u) << before.dump();  // 1e999 is out of range: no entry
  auto loaded = history_load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().dump();
  auto parsed = parse_json_strict(loaded->text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message << " in " << loaded->text;
  // Parsed values are compared because a line copied as it stands may spell a value differently
  // from the line writer, for example 2 instead of 2.0.
  EXPECT_EQ(*parsed, before);
}

// A correction copies the lines in the written form as they stand: the file it leaves is the
// one a whole read and rewrite with the entry changed leaves, whichever line it changes.
TEST_F(HistoryTest, CorrectLeavesWhatAWholeRewriteLeaves) {
  struct Case {
    std::string ts, text;
  };
  const Case cases[] = {
      {"2025-05-03T08:00:00Z", "ohne Dauer"},                       // written form
      {"2025-05-02T08:00:00Z", "ganz"},                             // a number to write anew
      {"2025-05-01T08:00:00Z", "Zitat \"x\" \\ / Tab\tNeu\n 😀 ü"},  // an escaped slash
      {"2025-04-07T08:00:00Z", "nach BOM"},
      {"2025-04-03T08:00:00Z", "Emoji 😀 und 😀, CJK 日本語, \xE2\x80\xA8\xE2\x80\xA9, ß"},
  };
  std::string content;
  for (const auto& line : kTrickyLines) content += line + "\r\n";
  // The repeat has the same time and text as the line at index 12, so the case for 2025-05-01 also
  // shows that the search stops after its first match. The extra line feed before it adds a blank
  // line that the rewrite drops.
  content += "\n" + std::string(kTrickyLines[12]) + "\n";  // the same entry again, later
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    // The previous round corrected the file, so each case starts again from the full content.
    write_file(transcripts_path(), content);
    auto lines = read_history_lines(transcripts_path());
    ASSERT_TRUE(lines.ok());
    // Picks the entry by the same rule as history_correct: equal time, equal text after trimming,
    // first match.
    auto it = std::find_if(lines->begin(), lines->end(), [&](const HistoryLine& l) {
      return l.entry && l.entry->ts == c.ts && text::trim(l.entry->text) == text::trim(c.text);
    });
    ASSERT_NE(it, lines->end());
    it->entry->text = "korrigiert";
    const auto expected_path = transcripts_path().parent_path() / "expected.jsonl";
    // The expected file comes from the line-by-line writer, so the two ways of rewriting are held
    // against each other and not against text typed in by hand.
    ASSERT_TRUE(write_history_lines(expected_path, *lines).ok());

    auto r = history_correct(feed_, c.ts, std::string(text::trim(c.text)), "korrigiert");
    ASSERT_TRUE(r.ok()) << r.error().dump();
    EXPECT_EQ(history(), read_file(expected_path));
  }
}

TEST_F(HistoryTest, DeleteRemovesFirstMatchAndKeepsBrokenLinesAsTheyWere) {
  install_fixture();
  // The stored text matches after trimming both sides.
  auto deleted = history_delete_entry("2025-03-05T13:00:00Z", " gleich\t");
  ASSERT_TRUE(deleted.ok()) << deleted.error().dump();
  EXPECT_EQ(*deleted, Json(true));
  // Index 9 goes and its twin at index 10 stays, as deletion stops at the first match. The lines
  // that are no entry keep their bytes because the reader stores them raw and the writer puts them
  // back.
  EXPECT_EQ(history(), rewritten_fixture(9, ""));
}

TEST_F(HistoryTest, CorrectChangesFirstMatchAndKeepsBrokenLinesAsTheyWere) {
  install_fixture();
  feed_.learned = {"Zeilenwerk"};
  // The blank at the end of the new text is on purpose: trimming serves the search and the check
  // for blank input, while the file, the feed and the answer get the text as it was given.
  auto corrected = history_correct(feed_, "2025-03-01T08:00:00Z", "erste Zeile", "Zeilenwerk ");
  ASSERT_TRUE(corrected.ok()) << corrected.error().dump();
  EXPECT_EQ(to_compact_json(*corrected),
            R"({"changed":true,"learnedWords":["Zeilenwerk"],"text":"Zeilenwerk "})");
  EXPECT_EQ(history(), rewritten_fixture(0, R"({"ts":"2025-03-01T08:00:00Z","text":"Zeilenwerk ",)"
                                            R"("lang":"de","duration_s":3.0})"));
  EXPECT_EQ(feed_.logged, std::vector<std::string>{"erste Zeile->Zeilenwerk "});
  EXPECT_EQ(feed_.refresh_calls, 1);
}

TEST_F(HistoryTest, CorrectActsOnFirstOfTwoEqualEntries) {
  install_fixture();
  // The duration of 2.0 in the expected line tells that the entry at index 9 changed; the one at
  // index 10 has 4.0.
  ASSERT_TRUE(history_correct(feed_, "2025-03-05T13:00:00Z", "gleich", "anders").ok());
  EXPECT_EQ(history(), rewritten_fixture(9, R"({"ts":"2025-03-05T13:00:00Z","text":"anders",)"
                                            R"("lang":null,"duration_s":2.0})"));
}

TEST_F(HistoryTest, CorrectWithoutChangeTouchesNothing) {
  struct Case {
    const char* name;
    const char* corrected;
  };
  // U+3000 is a blank outside ASCII, so the first case needs a trim that knows Unicode. Blank or
  // equal input returns before the file is read or the feed is called.
  for (const Case& c : {Case{"blank", " \t\u3000 "}, Case{"empty", ""}, Case{"same", "gleich"}}) {
    SCOPED_TRACE(c.name);
    install_fixture();
    // An atomic write puts a new file under the name, so an unchanged inode shows that no rewrite
    // took place, not even one with equal content.
    ino_t before = inode_of(transcripts_path());
    auto r = history_correct(feed_, "2025-03-05T13:00:00Z", "gleich", c.corrected);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(to_compact_json(*r), R"({"changed":false,"learnedWords":[],"text":"gleich"})");
    EXPECT_EQ(inode_of(transcripts_path()), before);
    EXPECT_TRUE(feed_.logged.empty());
  }
}

TEST_F(HistoryTest, CorrectMatchesTheTrimmedTextTheFrontEndSends) {
  const std::string padded =
      R"({"ts":"2025-04-01T10:00:00Z","text":"Hallo Welt  ","lang":"de","duration_s":1.0})";
  // Trims to the same text as the first entry but has another time, so it must come through with
  // its blanks intact.
  const std::string other =
      R"({"ts":"2025-04-01T11:00:00Z","text":" Hallo Welt ","lang":"de","duration_s":2.0})";
  write_file(transcripts_path(), padded + "\n" + other + "\n");
  auto r = history_correct(feed_, "2025-04-01T10:00:00Z", "Hallo Welt", "Hallo Welten");
  ASSERT_TRUE(r.ok()) << r.error().dump();
  // The new text replaces the stored one whole; the two blanks after the old text are not carried
  // over.
  EXPECT_EQ(history(),
            R"({"ts":"2025-04-01T10:00:00Z","text":"Hallo Welten","lang":"de","duration_s":1.0})"
            "\n" +
                other + "\n");
  EXPECT_EQ(feed_.logged, std::vector<std::string>{"Hallo Welt->Hallo Welten"});
  // Another time stamp still finds nothing.
  auto missing = history_correct(feed_, "2025-04-01T12:00:00Z", "Hallo Welt", "Hallo Welten");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Json("Der History-Eintrag wurde nicht gefunden."));
}

TEST_F(HistoryTest, FailedCorrectionLogKeepsRewriteButLearnsNothing) {
  install_fixture();
  // The feed is called after the file has been replaced. A failure there ends the command with an
  // error but does not undo the rewrite, so a caller must not take an error as a sign that the
  // history is unchanged.
  feed_.log_error = "io: No space left on device";
  auto r = history_correct(feed_, "2025-03-05T13:00:00Z", "gleich", "anders");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Json("io: No space left on device"));
  EXPECT_NE(history().find(R"("text":"anders")"), std::string::npos);
  // Learning and refreshing come after the log step, so neither may run once it has failed.
  EXPECT_EQ(feed_.learn_calls, 0);
  EXPECT_EQ(feed_.refresh_calls, 0);
}

TEST_F(HistoryTest, FailedRefreshIsLoggedNotReported) {
  install_fixture();
  feed_.refresh_error = "io: Permission denied";
  auto r = history_correct(feed_, "2025-03-05T13:00:00Z", "gleich", "anders");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["changed"], Json(true));
  // The correction itself is done by the time the rules are refreshed, so the failure goes to the
  // log and the caller still gets success.
  EXPECT_NE(env_.log().find("[correction] learned rules could not be refreshed: io: Permission "
                            "denied\n"),
            std::string::npos)
      << env_.log();
}

TEST_F(HistoryTest, DeleteWithoutMatchDoesNotRewrite) {
  install_fixture();
  ino_t before = inode_of(transcripts_path());
  // One second off the stored time: the text alone does not make a match. The answer is false, not
  // an error, and the command returns before it writes.
  EXPECT_EQ(history_delete_entry("2025-03-05T13:00:01Z", "gleich").value(), Json(false));
  EXPECT_EQ(inode_of(transcripts_path()), before);
  EXPECT_EQ(history(), read_file(kBrokenFixture));
}

// The identity of a load, once the file's times are a second past: a change the file system
// could give the same times to is no longer possible then.
std::string settled_identity() {
  // history_load gives an empty identity until the file's times lie at least a second back, so
  // this polls every 20 ms and usually ends after about a second. The 30 seconds are a limit for
  // slow machines.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto loaded = history_load();
    if (loaded && !loaded->identity.empty()) return loaded->identity;
  }
  ADD_FAILURE() << "the history file's times did not settle";
  return {};
}

TEST_F(HistoryTest, LoadNamesWhatItReadSoThatAnyChangeGivesAnotherIdentity) {
  install_fixture();
  // Times not yet a second past (here: ahead of the clock) name nothing.
  std::filesystem::last_write_time(transcripts_path(),
                                   std::filesystem::file_time_type::clock::now() + 1h);
  // With a time an hour ahead, read time minus modification time is negative and so below the one
  // second needed.
  EXPECT_EQ(history_load().value().identity, "");

  // Writing the fixture again sets a current modification time. With the one an hour ahead, the
  // identity would stay empty and the wait below would run out.
  install_fixture();
  const std::string first = settled_identity();
  const std::string text = history_load().value().text;
  EXPECT_EQ(history_load().value().identity, first);
  // Told without reading the file, as the shell asks before it reads.
  EXPECT_EQ(history_source(), first);
  // Any write of the program, to any data file, gives the same file another identity.
  ASSERT_TRUE(write_file_atomic(settings_path(), "{}\n").ok());
  // The transcript file is untouched and its times are still settled, so the difference comes from
  // the count of data-file writes at the front of the identity. The text stays equal: a new
  // identity tells that the content may have changed, not that it has.
  auto after_write = history_load().value();
  EXPECT_NE(after_write.identity, first);
  EXPECT_EQ(history_source(), after_write.identity);
  EXPECT_EQ(after_write.text, text);

  // Another program changes the file in place, keeping its size and putting its time back.
  const auto modified = std::filesystem::last_write_time(transcripts_path());
  std::string changed = history();
  // Five bytes replace five bytes, so the size in the identity stays the same.
  changed.replace(changed.find("erste Zeile"), 5, "ERSTE");
  {
    // Opened for reading and writing, which neither truncates nor replaces the file, so the inode
    // stays the same too.
    std::fstream file(transcripts_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  // Putting the modification time back is itself a change of the file's status and moves its
  // change time, which a program cannot set back this way. That leaves the change time as the one
  // part of the identity that tells the difference.
  std::filesystem::last_write_time(transcripts_path(), modified);
  const std::string outside = settled_identity();
  EXPECT_NE(outside, first);
  // The sharper of the two checks: since after_write no data file was written by the program, so
  // the write count is equal and cannot account for the difference.
  EXPECT_NE(outside, after_write.identity);
  EXPECT_NE(history_load().value().text.find("ERSTE Zeile"), std::string::npos);
}

TEST_F(HistoryTest, MissingFileIsAnEmptyHistory) {
  EXPECT_EQ(history_load().value().text, "[]");
  // Without a file there is no stamp to name, so the answer has no identity.
  EXPECT_EQ(history_load().value().identity, "");
  EXPECT_EQ(history_delete_entry("2025-03-05T13:00:00Z", "gleich").value(), Json(false));
  EXPECT_EQ(history_correct(feed_, "2025-03-05T13:00:00Z", "gleich", "anders").error(),
            Json("Der History-Eintrag wurde nicht gefunden."));
  // Loading, deleting and correcting must not create the file. Clearing does, since it writes an
  // empty list of entries.
  EXPECT_FALSE(std::filesystem::exists(transcripts_path()));
  EXPECT_EQ(history_clear().value(), Json(nullptr));
  EXPECT_EQ(std::filesystem::file_size(transcripts_path()), 0u);
}

TEST_F(HistoryTest, ClearEmptiesTheFile) {
  install_fixture();
  EXPECT_EQ(history_clear().value(), Json(nullptr));
  // Clearing also drops the lines that are no entry; unlike a deletion or a correction, it does
  // not read the file first.
  EXPECT_EQ(history(), "");
}

TEST_F(HistoryTest, UnreadableFileFailsEveryCommand) {
  // A folder where the file should be: it opens but cannot be read.
  std::filesystem::create_directories(transcripts_path());
  Json io = data_file_error_json(DataFileError::io("Is a directory"));
  EXPECT_EQ(history_load().error(), io);
  EXPECT_EQ(history_delete_entry("a", "b").error(), io);
  // A correction reports its error as plain text, while the other commands answer with an object.
  EXPECT_EQ(history_correct(feed_, "a", "b", "c").error(), Json("io: Is a directory"));
  auto cleared = history_clear();
  ASSERT_FALSE(cleared.ok());
  // Clearing fails while writing, not while reading, so its message may differ from the one above
  // and just the kind is compared.
  EXPECT_EQ(cleared.error()["kind"], Json("Io"));
}

TEST(TranscriptLineTest, ReadsEntriesByName) {
  struct Case {
    const char* line;
    std::optional<RawTranscript> want;
  };
  // The rules behind the table: ts and text must be present as strings; lang and duration_s may be
  // absent or null, but another type makes the whole line no entry. A name given twice does so
  // too, even inside an unknown member. 18446744073709551615 does not fit a double exactly and is
  // rounded to the nearest one. A byte-order mark is refused here because stripping it is left to
  // the callers that read the file.
  const Case cases[] = {
      {R"({"ts":"t","text":"x"})", RawTranscript{"t", "x", std::nullopt, std::nullopt}},
      {R"({"text":"x","duration_s":7,"ts":"t","lang":"en"})", RawTranscript{"t", "x", "en", 7.0}},
      {R"({"ts":"t","text":"x","lang":null,"duration_s":null})",
       RawTranscript{"t", "x", std::nullopt, std::nullopt}},
      {R"({"ts":"t","text":"x","duration_s":-0.25})", RawTranscript{"t", "x", std::nullopt, -0.25}},
      {R"({"ts":"t","text":"x","lang":5})", std::nullopt},
      {R"({"ts":"t","text":"x","duration_s":true})", std::nullopt},
      {R"({"ts":1,"text":"x"})", std::nullopt},
      {R"({"ts":"t"})", std::nullopt},
      {R"(["t","x"])", std::nullopt},
      {R"({"ts":"t","text":"x"}{})", std::nullopt},
      // Beyond the flat lines the program writes: the strict reader's rules still decide.
      {R"({"ts":"t","text":"x","extra":{"a":[1,{"b":2}]}})",
       RawTranscript{"t", "x", std::nullopt, std::nullopt}},
      {R"({"ts":"t","text":"x","extra":{"a":1,"a":2}})", std::nullopt},
      {R"({"ts":"t","text":"x","other":1,"other":2})", std::nullopt},
      {R"({"ts":"t","text":"x","ts":"u"})", std::nullopt},
      {R"({"ts":"t","text":{"x":1}})", std::nullopt},
      {R"({"ts":"t","text":"x","duration_s":18446744073709551615})",
       RawTranscript{"t", "x", std::nullopt, 18446744073709551615.0}},
      {"\xEF\xBB\xBF{\"ts\":\"t\",\"text\":\"x\"}", std::nullopt},
      {"{\"ts\":\"t\",\"text\":\"\xC3\x28\"}", std::nullopt},
      {R"("ts")", std::nullopt},
      {R"({"ts":"t","text":"x","n":)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_transcript_line(c.line), c.want) << c.line;
  }
}

// The line writer writes what the general JSON writer would, byte for byte.
TEST(TranscriptLineTest, WritesWhatTheJsonWriterWrites) {
  // The broken text takes the branch that hands the entry to the general writer; the others go
  // through the fast one. The last needs its length of 8 given, as the string would otherwise end
  // at the zero byte.
  const std::string texts[] = {"", "\b\f\n\r\t\x01\x1F\x7F \"\\ /", "Grüße 😀 \u3000",
                               "kaputt \xC3\x28 \xFF", std::string("nul\0drin", 8)};
  // Covers null, both zeros, a large exponent, and 1.0 / 3.0, whose shortest form needs many
  // digits. Negative zero has to keep its sign.
  const std::optional<double> durations[] = {std::nullopt, 0.0,       -0.0,          1e300,
                                             3.25,         1.0 / 3.0, 123456789012.0};
  for (const auto& text : texts) {
    for (const auto& duration : durations) {
      // The same text goes into ts, text and lang, so each of the 35 combinations tests the
      // escaping in all three places.
      RawTranscript e{text, text, text, duration};
      EXPECT_EQ(transcript_line(e), to_compact_json(transcript_json(e))) << text;
    }
  }
}

TEST(TranscriptLineTest, WritesAllFourMembersCompactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    RawTranscript entry;
    const char* want;
  };
  const Case cases[] = {
      {{"t", "x", std::nullopt, std::nullopt},
       R"({"ts":"t","text":"x","lang":null,"duration_s":null})"},
      {{"t", "x", "de", 3.0}, R"({"ts":"t","text":"x","lang":"de","duration_s":3.0})"},
      {{"t", "x", "de", 0.1}, R"({"ts":"t","text":"x","lang":"de","duration_s":0.1})"},
      {{"t", "x", std::nullopt, nan}, R"({"ts":"t","text":"x","lang":null,"duration_s":null})"},
      {{"t", "x", std::nullopt, inf}, R"({"ts":"t","text":"x","lang":null,"duration_s":null})"},
      {{"t", "\"a\\b\"\n\x01 Grüße", std::nullopt, std::nullopt},
       "{\"ts\":\"t\",\"text\":\"\\\"a\\\\b\\\"\\n\\u0001 Grüße\",\"lang\":null,"
       "\"duration_s\":null}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcript_line(c.entry), c.want);
  }
}

// Runs of blank lines of every kind are passed over; each other line is read whole, its blanks
// kept in a line that is no entry, whether blank lines come before it or not, also at the very
// end without a line feed and with Unicode blanks only (which are blank too).
TEST_F(HistoryTest, BlankLinesOfEveryKindArePassedOver) {
  const std::string entry =
      R"({"ts":"2025-06-01T08:00:00Z","text":"Eintrag","lang":null,"duration_s":null})";
  // U+3000 is not an ASCII blank, so the quick pass over blank lines stops at it and the Unicode
  // trim after it has to find the line empty. The last line starts with the same character but
  // goes on with text, so it must be kept.
  write_file(transcripts_path(), std::string("\n\n \t\r\n\v\f\n") + "  kein Eintrag\r\n" + "\n\n" +
                                     entry + "\n\u3000\r\n \n\u3000" + "\t   Ende ");
  auto lines = read_history_lines(transcripts_path());
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 3u);
  // The carriage return stays, because a line is cut at the line feed and kept as read when it is
  // no entry. The trimmed form is used for parsing alone.
  EXPECT_EQ((*lines)[0].raw, "  kein Eintrag\r");
  ASSERT_TRUE((*lines)[1].entry.has_value());
  EXPECT_EQ((*lines)[1].entry->text, "Eintrag");
  EXPECT_EQ((*lines)[2].raw, "\u3000\t   Ende ");
  // The load leaves out both lines that are no entry, and the comma placed before each attempt
  // must vanish with them.
  EXPECT_EQ(history_load()->text, "[" + entry + "]");
}

}  // namespace
}  // namespace talvero::store
