// The dictation history: <data_root>/logs/transcripts.jsonl, one JSON object per line
// {"ts", "text", "lang", "duration_s"}, the oldest first. Dictations append lines; the history
// commands and retention rewrite the file whole under `data_file_lock()`.
//
// Readers are tolerant: a line that is not an entry (not JSON, invalid UTF-8, a missing or
// wrong-typed member) is skipped, and a rewrite keeps such a line byte for byte, so nothing the
// program cannot read is ever lost by a rewrite. Blank lines are dropped by a rewrite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/command_result.h"
#include "talvero/store/data_file_error.h"

namespace talvero::store {

struct RawTranscript {
  std::string ts;  // UTC time as utc_timestamp writes it; with text it identifies an entry
  std::string text;
  std::optional<std::string> lang;
  std::optional<double> duration_s;

  friend bool operator==(const RawTranscript&, const RawTranscript&) = default;
};

// One non-blank line of the file: an entry, or, when it is none, the line's bytes as read.
struct HistoryLine {
  std::optional<RawTranscript> entry;
  std::string raw;  // set only when `entry` is empty; without the line feed
};

// Reads one trimmed line as an entry: members by name in any order, unknown members ignored,
// `lang` and `duration_s` optional (null is absent). Nothing when it is no entry.
std::optional<RawTranscript> parse_transcript_line(std::string_view line);
// The line as written back: compact, members ts, text, lang, duration_s, all present (null for
// an absent value or a non-finite duration); no line feed.
std::string transcript_line(const RawTranscript& entry);
// The entry object as commands answer it, members in the same order.
Json transcript_json(const RawTranscript& entry);

// Every non-blank line in file order. A missing file is empty; `Io` when it cannot be read.
Result<std::vector<HistoryLine>, DataFileError> read_history_lines(
    const std::filesystem::path& path);
// The entries of `read_history_lines`, skipping the lines that are none.
Result<std::vector<RawTranscript>, DataFileError> read_transcripts(
    const std::filesystem::path& path);

// Whole-file rewrite (the caller holds `data_file_lock()`): each line in order, an entry as
// `transcript_line`, any other as its raw bytes, each followed by a line feed.
Status<DataFileError> write_history_lines(const std::filesystem::path& path,
                                          const std::vector<HistoryLine>& lines);
Status<DataFileError> write_transcripts(const std::filesystem::path& path,
                                        const std::vector<RawTranscript>& entries);

// What a history correction feeds after the rewrite: the correction log and the learned word
// rules. The engine implements it over its correction state.
class CorrectionFeed {
 public:
  virtual ~CorrectionFeed() = default;
  // Appends the correction to the correction log; the error is its text form.
  virtual Status<std::string> log_correction(std::string_view original,
                                             std::string_view corrected) = 0;
  // Adds the words the correction introduces to the vocabulary and returns them; never fails.
  virtual std::vector<std::string> learn_from_correction(std::string_view original,
                                                         std::string_view corrected) = 0;
  virtual Status<std::string> refresh_learned_rules() = 0;
};

// Command history_load: the entries of `transcripts_path()` as an array of `transcript_json`
// objects, written as JSON text with what they were read from as its identity (empty for a file
// changed within the last second); a read failure answers the DataFileError object.
TextCommandResult history_load();
// The identity `history_load` would give its answer now, without reading the file.
std::string history_source();

// Command history_correct: sets the text of the first entry whose ts and text equal `ts` and
// `original` byte for byte to `corrected`, then logs and learns the correction through `feed`.
// Answers {"changed", "learnedWords", "text"}; a blank `corrected` or one equal to `original`
// answers changed false without touching any file. Errors are texts: "Der History-Eintrag wurde
// nicht gefunden.", a DataFileError's text form, or the correction log's error text.
CommandResult history_correct(CorrectionFeed& feed, std::string_view ts, std::string_view original,
                              std::string_view corrected);

// Command history_delete_entry: removes the first entry whose ts equals `ts` and whose trimmed
// text equals the trimmed `text`. Answers true, or false when none matched (the file is then
// not rewritten); failures answer the DataFileError object.
CommandResult history_delete_entry(std::string_view ts, std::string_view text);

// Command history_clear: the file becomes empty (created when missing). Answers null or the
// DataFileError object.
CommandResult history_clear();

}  // namespace talvero::store
