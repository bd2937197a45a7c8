/*
 * Removes history entries and session log files whose date lies at least kRetentionDays before the
 * current UTC day. run_retention fixes that day once, then prunes the history and after it the log
 * folder, so a failure in the first part is logged and does not stop the second. Old entries are
 * first added to the running totals and only then dropped from the history file. The date
 * gezaehlt_bis in the totals marks how far counting has come, which lets an interrupted run be
 * repeated without counting a day twice.
 */
#include "talvero/store/retention.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "talvero/common/text.h"
#include "talvero/platform/files.h"
#include "talvero/store/data_files.h"
#include "talvero/store/history.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"
#include "talvero/store/totals.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPrefix = "talvero-";
constexpr std::string_view kLogSuffix = ".log";

// A decimal number with an optional leading "+" (or "-" when `signed_value`), one or more ASCII
// digits and a magnitude of at most `max_magnitude`.
std::optional<int64_t> parse_decimal(std::string_view s, bool signed_value, int64_t max_magnitude) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (signed_value && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (negative) ++max_magnitude;  // the signed range reaches one further below zero
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after each digit keeps v within int64_t: with a limit of UINT32_MAX, v is at most
    // 4294967295 before it is multiplied by ten.
    v = v * 10 + (c - '0');
    if (v > max_magnitude) return std::nullopt;
  }
  return negative ? -v : v;
}

// A date in the future gives a negative difference and so is not old.
bool is_old(int64_t day, int64_t today) { return today - day >= kRetentionDays; }

// Adds the counted entries among `old` (dated after gezaehlt_bis) to `totals`; false when
// there were none.
bool roll_up(Gesamtzahlen& totals, const std::vector<RawTranscript>& old) {
  uint64_t count = 0, words = 0;
  double seconds = 0.0;
  std::set<std::string> dates;
  for (const auto& e : old) {
    std::string date = e.ts.substr(0, 10);
    // Text order equals date order for dates written as YYYY-MM-DD. Entries up to and including
    // gezaehlt_bis were counted by an earlier run, even if they are still in the history.
    if (date <= totals.gezaehlt_bis) continue;
    ++count;
    words += count_words(e.text);
    // A duration that is not finite, or would make the sum so, counts as none: the totals
    // file can hold only finite numbers.
    if (e.duration_s && std::isfinite(seconds + *e.duration_s)) seconds += *e.duration_s;
    dates.insert(std::move(date));
  }
  if (count == 0) return false;
  totals.diktate += count;
  totals.woerter += words;
  // If the new sum would overflow, the seconds of this whole batch are left out, while its
  // entries, words and days still count.
  if (std::isfinite(totals.sprechsekunden + seconds)) totals.sprechsekunden += seconds;
  // No date in the set was counted before, since each lies after gezaehlt_bis, so its size is the
  // number of new days.
  totals.tage += dates.size();
  if (*dates.rbegin() > totals.gezaehlt_bis) totals.gezaehlt_bis = *dates.rbegin();
  return true;
}

struct PruneOutcome {
  size_t removed = 0;
  std::optional<std::string> failure;  // the log line when the history part gave up
};

PruneOutcome prune_history(int64_t today) {
  // Held from the read to the rewrite, so that no other holder of this lock can change the files
  // in between. It is released on return, before run_retention calls history_pruned.
  std::lock_guard lock(data_file_lock());
  const fs::path path = transcripts_path();
  auto lines = read_history_lines(path);
  if (!lines) return {0, fmt::format("Verlauf: {}", lines.error().text())};

  std::vector<HistoryLine> kept;
  std::vector<RawTranscript> old;
  for (auto& line : *lines) {
    // Lines without a readable entry or date have no age and are kept.
    auto day = line.entry ? parse_date_prefix(line.entry->ts) : std::nullopt;
    if (day && is_old(*day, today)) {
      old.push_back(std::move(*line.entry));
    } else {
      kept.push_back(std::move(line));
    }
  }
  if (old.empty()) return {};

  // Rolling up onto a zero record would overwrite totals that are only unreadable now.
  auto totals = read_total_stats(totals_path());
  if (!totals) {
    return {0, fmt::format("Gesamtzahlen nicht lesbar, Verlauf bleibt unverändert: {}",
                           totals.error().text())};
  }
  if (roll_up(*totals, old)) {
    // The totals must be saved before the history shrinks: if this fails, the entries are still
    // there for the next run.
    if (auto saved = save_total_stats(totals_path(), *totals); !saved) {
      return {0, fmt::format("Verlauf: {}", saved.error().text())};
    }
  }
  // If this write fails, the totals already include the entries. The next run finds them again,
  // but roll_up skips them by date.
  if (auto written = write_history_lines(path, kept); !written) {
    return {0, fmt::format("Verlauf: {}", written.error().text())};
  }
  return {old.size(), std::nullopt};
}

std::optional<int64_t> session_log_day(std::string_view name) {
  if (name.size() < kLogPrefix.size() + kLogSuffix.size() || !name.starts_with(kLogPrefix) ||
      !name.ends_with(kLogSuffix)) {
    return std::nullopt;
  }
  // For "talvero-2024-12-31.log" this passes on "2024-12-31".
  return parse_date_prefix(
      name.substr(kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size()));
}

size_t delete_old_session_logs(int64_t today) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir(), ec);
  size_t deleted = 0;
  // An error while opening or reading the folder ends the loop quietly, and the files deleted so
  // far are still reported.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::utf8_lossy(it->path().filename().native());
    auto day = session_log_day(name);
    if (day && is_old(*day, today) && platform::remove_file_at(it->path())) ++deleted;
  }
  return deleted;
}

}  // namespace

std::optional<int64_t> parse_date_prefix(std::string_view text) {
  if (text.size() < 10 ||
      (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80)) {
    return std::nullopt;
  }
  std::string_view window = text.substr(0, 10);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t dash = window.find('-', start);
    // On the last piece dash is npos, and substr cuts the oversized length to the end of the
    // window.
    pieces.push_back(window.substr(start, dash - start));
    if (dash == std::string_view::npos || pieces.size() == 3) break;
    start = dash + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto year = parse_decimal(pieces[0], /*signed_value=*/true, INT32_MAX);
  auto month = parse_decimal(pieces[1], /*signed_value=*/false, UINT32_MAX);
  auto day = parse_decimal(pieces[2], /*signed_value=*/false, UINT32_MAX);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  return days_from_civil(
      CivilDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)});
}

uint64_t count_words(std::string_view utf8) {
  uint64_t words = 0;
  bool in_word = false;
  for (char32_t c : text::to_scalars(utf8)) {
    bool space = text::is_whitespace(c);
    // A word is counted at its first character after whitespace or the start, so punctuation alone
    // does not split words.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

int64_t utc_day_number(Clock& clock) {
  int64_t secs = clock.unix_seconds();
  return secs < 0 ? 0 : secs / 86400;
}

void run_retention(Clock& clock, const std::function<void()>& history_pruned) {
  const int64_t today = utc_day_number(clock);
  PruneOutcome pruned = prune_history(today);
  if (pruned.failure) {
    write_log_line("retention", *pruned.failure);
  } else if (pruned.removed > 0) {
    write_log_line("retention", fmt::format("{} Verlaufseinträge älter als {} Tage entfernt",
                                            pruned.removed, kRetentionDays));
    if (history_pruned) history_pruned();
  }
  if (size_t deleted = delete_old_session_logs(today); deleted > 0) {
    write_log_line("retention", fmt::format("{} Protokolldateien älter als {} Tage entfernt",
                                            deleted, kRetentionDays));
  }
}

}  // namespace talvero::store
