#include "talvero/store/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "talvero/common/text.h"
#include "talvero/platform/file_stamp.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"
#include "transcript_line_reader.h"

namespace talvero::store {
namespace {

// A member that may be absent or null; nothing when it has another type.
template <typename T, typename Check>
std::optional<std::optional<T>> optional_member(const Json& obj, const char* key, Check is_type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  if (!is_type(*it)) return std::nullopt;
  return std::optional<T>{it->template get<T>()};
}

CommandResult unchanged_correction(std::string_view original) {
  return Json{{"changed", false}, {"learnedWords", Json::array()}, {"text", std::string(original)}};
}

// The first line holding an entry that `matches`.
template <typename Match>
std::vector<HistoryLine>::iterator find_entry(std::vector<HistoryLine>& lines, Match matches) {
  return std::find_if(lines.begin(), lines.end(),
                      [&](const HistoryLine& l) { return l.entry && matches(*l.entry); });
}

// The general reader's way, for the lines the fast one leaves undecided.
std::optional<RawTranscript> parse_general_transcript_line(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  auto ts = obj.find("ts");
  auto text = obj.find("text");
  if (ts == obj.end() || !ts->is_string() || text == obj.end() || !text->is_string()) {
    return std::nullopt;
  }
  auto lang =
      optional_member<std::string>(obj, "lang", [](const Json& v) { return v.is_string(); });
  auto duration =
      optional_member<double>(obj, "duration_s", [](const Json& v) { return v.is_number(); });
  if (!lang || !duration) return std::nullopt;
  return RawTranscript{ts->get<std::string>(), text->get<std::string>(), std::move(*lang),
                       *duration};
}

// A JSON string as the compact writer writes valid UTF-8 (the entries' texts always are):
// quote, backslash and control characters escaped, the rest as it is.
void append_json_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

// `transcript_line` appended to `out`, without building a JSON value per line: a rewrite of a
// large history writes many.
void append_transcript_line(std::string& out, const RawTranscript& entry) {
  if (!text::is_valid_utf8(entry.ts) || !text::is_valid_utf8(entry.text) ||
      (entry.lang && !text::is_valid_utf8(*entry.lang))) {
    out += to_compact_json(transcript_json(entry));  // the writer's own replacement of bad bytes
    return;
  }
  out += "{\"ts\":";
  append_json_text(out, entry.ts);
  out += ",\"text\":";
  append_json_text(out, entry.text);
  out += ",\"lang\":";
  if (entry.lang) {
    append_json_text(out, *entry.lang);
  } else {
    out += "null";
  }
  out += ",\"duration_s\":";
  if (entry.duration_s && std::isfinite(*entry.duration_s)) {
    char number[64];  // the JSON writer's own shortest form ("3.0", "0.1")
    out.append(number,
               nlohmann::detail::to_chars(number, number + sizeof number, *entry.duration_s));
  } else {
    out += "null";
  }
  out.push_back('}');
}

// What a history answer was made from, as `JsonText::identity`: the file (its device, inode,
// size and times) and the program's count of data-file writes before it was read, so that any
// write of the program since makes another identity. Empty for a file changed within the last
// second: another program's change in the same tick of the file system's clock, keeping the
// size, would leave the stamp as it is.
std::string history_identity(const platform::FileStamp& stamp, std::uint64_t writes_before) {
  constexpr std::int64_t kSettledNs = 1'000'000'000;
  if (stamp.read_at_ns - stamp.modified_ns < kSettledNs ||
      stamp.read_at_ns - stamp.changed_ns < kSettledNs) {
    return {};
  }
  return fmt::format("{}:{}:{}:{}:{}:{}", writes_before, stamp.device, stamp.inode, stamp.size,
                     stamp.modified_ns, stamp.changed_ns);
}

// The file's text; a missing file is empty.
Result<std::string, DataFileError> read_history_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path, kMaxLogFileBytes);
  if (!content) {
    if (content.error().not_found) return std::string();
    return err(content.error().error);
  }
  return std::move(content).value();
}

// Where the first line of `rest` that holds more than ASCII blanks starts, found in one pass:
// a history of blank lines within the size bound must not cost a step per line.
std::size_t first_line_with_text(std::string_view rest) {
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* line_start = begin;
  for (const char* at = begin; at != end; ++at) {
    if (*at == '\n') {
      line_start = at + 1;
    } else if (*at != ' ' && *at != '\t' && *at != '\r' && *at != '\v' && *at != '\f') {
      return static_cast<std::size_t>(line_start - begin);
    }
  }
  return rest.size();
}

// Each non-blank line of `rest`, as read and trimmed. The program never writes a byte-order
// mark; the caller strips one so that another program's first line still reads.
template <typename Each>
void for_each_line(std::string_view rest, Each each) {
  for (;;) {
    rest.remove_prefix(first_line_with_text(rest));
    if (rest.empty()) return;
    size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) each(piece, trimmed);
  }
}

}  // namespace

std::optional<RawTranscript> parse_transcript_line(std::string_view line) {
  RawTranscript entry;
  switch (detail::read_transcript_line_fast(line, entry)) {
    case detail::FastRead::kEntry:
      return entry;
    case detail::FastRead::kNoEntry:
      return std::nullopt;
    case detail::FastRead::kUndecided:
      break;
  }
  return parse_general_transcript_line(line);
}

Json transcript_json(const RawTranscript& entry) {
  Json out = Json::object();
  out["ts"] = entry.ts;
  out["text"] = entry.text;
  out["lang"] = entry.lang ? Json(*entry.lang) : Json(nullptr);
  out["duration_s"] = entry.duration_s && std::isfinite(*entry.duration_s) ? Json(*entry.duration_s)
                                                                           : Json(nullptr);
  return out;
}

std::string transcript_line(const RawTranscript& entry) {
  std::string line;
  append_transcript_line(line, entry);
  return line;
}

Result<std::vector<HistoryLine>, DataFileError> read_history_lines(
    const std::filesystem::path& path) {
  auto content = read_history_file(path);
  if (!content) return err(std::move(content).error());
  std::string_view rest = strip_byte_order_marks(*content);
  // Grown as lines come, not reserved by line feeds: blank lines take no room, and a file of
  // them within the size bound would ask for an entry per byte.
  std::vector<HistoryLine> lines;
  for_each_line(rest, [&](std::string_view piece, std::string_view trimmed) {
    if (auto entry = parse_transcript_line(trimmed)) {
      lines.push_back({std::move(entry), {}});
    } else {
      lines.push_back({std::nullopt, std::string(piece)});
    }
  });
  return lines;
}

Result<std::vector<RawTranscript>, DataFileError> read_transcripts(
    const std::filesystem::path& path) {
  auto lines = read_history_lines(path);
  if (!lines) return err(std::move(lines).error());
  std::vector<RawTranscript> entries;
  entries.reserve(lines->size());
  for (auto& line : *lines) {
    if (line.entry) entries.push_back(std::move(*line.entry));
  }
  return entries;
}

Status<DataFileError> write_history_lines(const std::filesystem::path& path,
                                          const std::vector<HistoryLine>& lines) {
  std::string content;
  for (const auto& line : lines) {
    if (line.entry) {
      append_transcript_line(content, *line.entry);
    } else {
      content += line.raw;
    }
    content.push_back('\n');
  }
  return write_file_atomic(path, content, kMaxLogFileBytes);
}

Status<DataFileError> write_transcripts(const std::filesystem::path& path,
                                        const std::vector<RawTranscript>& entries) {
  std::vector<HistoryLine> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back({e, {}});
  return write_history_lines(path, lines);
}

std::string history_source() {
  const std::uint64_t writes_before = data_file_writes();
  auto stamp = platform::stamp_file(transcripts_path().string());
  return stamp ? history_identity(*stamp, writes_before) : std::string();
}

TextCommandResult history_load() {
  const std::uint64_t writes_before = data_file_writes();
  auto read = platform::read_whole_file_stamped(transcripts_path().string(), kMaxLogFileBytes);
  if (!read && read.error().code == ENOENT) return JsonText{"[]"};
  if (!read) return err(data_file_error_json(DataFileError::io(read.error().message)));
  std::string_view rest = strip_byte_order_marks(read->bytes);
  // The objects the page gets, without a tree of 100k: a line the program wrote is its own
  // object as it stands, any other entry is written as its line would be.
  std::string out;
  out.reserve(rest.size() + 2);
  out.push_back('[');
  for_each_line(rest, [&](std::string_view, std::string_view trimmed) {
    std::size_t before = out.size();
    if (out.size() > 1) out.push_back(',');
    if (detail::is_written_transcript_line(trimmed)) {
      out.append(trimmed);
    } else if (auto entry = parse_transcript_line(trimmed)) {
      append_transcript_line(out, *entry);
    } else {
      out.resize(before);
    }
  });
  out.push_back(']');
  return JsonText{std::move(out), history_identity(read->stamp, writes_before)};
}

namespace {

// The file's text after a correction, in one pass and without a record per line: a line already
// in the written form is copied as it stands, and read only when it starts with the time asked
// for and holds the wanted text (the writer escapes each character alone, so a stored text that
// trims to it holds its escaped form); every other line is written as `write_history_lines`
// writes it. So a long history is rewritten at about the cost of copying it. Nothing when no
// entry matches.
std::optional<std::string> corrected_history(std::string_view rest, std::string_view ts,
                                             std::string_view original,
                                             std::string_view corrected) {
  // The front end sends the text trimmed, so an entry stored with blanks around it matches too.
  const std::string_view wanted = text::trim(original);
  std::string written_start = "{\"ts\":";
  append_json_text(written_start, ts);
  written_start += ",\"text\":";
  std::string written_text;
  append_json_text(written_text, wanted);
  const std::string_view written_wanted =
      std::string_view(written_text).substr(1, written_text.size() - 2);  // without the quotes
  auto may_match = [&](std::string_view line) {
    return line.starts_with(written_start) &&
           line.find(written_wanted, written_start.size()) != std::string_view::npos;
  };
  auto matches = [&](const RawTranscript& e) { return e.ts == ts && text::trim(e.text) == wanted; };
  bool found = false;
  std::string out;
  out.reserve(rest.size() + corrected.size() + 64);
  for_each_line(rest, [&](std::string_view piece, std::string_view trimmed) {
    const bool written = detail::is_canonical_transcript_line(trimmed);
    if (written && (found || !may_match(trimmed))) {
      out.append(trimmed);
    } else if (auto entry = parse_transcript_line(trimmed)) {
      if (!found && matches(*entry)) {
        found = true;
        entry->text = std::string(corrected);
      }
      append_transcript_line(out, *entry);
    } else {
      out.append(piece);
    }
    out.push_back('\n');
  });
  if (!found) return std::nullopt;
  return out;
}

}  // namespace

CommandResult history_correct(CorrectionFeed& feed, std::string_view ts, std::string_view original,
                              std::string_view corrected) {
  if (text::trim(corrected).empty() || corrected == original) {
    return unchanged_correction(original);
  }
  {
    std::lock_guard lock(data_file_lock());
    const auto path = transcripts_path();
    auto content = read_history_file(path);
    if (!content) return err(Json(content.error().text()));
    auto rewritten = corrected_history(strip_byte_order_marks(*content), ts, original, corrected);
    if (!rewritten) return err(Json("Der History-Eintrag wurde nicht gefunden."));
    if (auto written = write_file_atomic(path, *rewritten, kMaxLogFileBytes); !written) {
      return err(Json(written.error().text()));
    }
  }
  if (auto logged = feed.log_correction(original, corrected); !logged) {
    return err(Json(logged.error()));
  }
  std::vector<std::string> learned = feed.learn_from_correction(original, corrected);
  if (auto refreshed = feed.refresh_learned_rules(); !refreshed) {
    write_log_line("correction",
                   fmt::format("learned rules could not be refreshed: {}", refreshed.error()));
  }
  return Json{{"changed", true}, {"learnedWords", learned}, {"text", std::string(corrected)}};
}

CommandResult history_delete_entry(std::string_view ts, std::string_view text) {
  const std::string_view wanted = text::trim(text);
  std::lock_guard lock(data_file_lock());
  const auto path = transcripts_path();
  auto lines = read_history_lines(path);
  if (!lines) return err(data_file_error_json(lines.error()));
  auto it = find_entry(
      *lines, [&](const RawTranscript& e) { return e.ts == ts && text::trim(e.text) == wanted; });
  if (it == lines->end()) return Json(false);
  lines->erase(it);
  if (auto written = write_history_lines(path, *lines); !written) {
    return err(data_file_error_json(written.error()));
  }
  return Json(true);
}

CommandResult history_clear() {
  std::lock_guard lock(data_file_lock());
  if (auto written = write_transcripts(transcripts_path(), {}); !written) {
    return err(data_file_error_json(written.error()));
  }
  return Json(nullptr);
}

}  // namespace talvero::store
