// Retention, run once per start on its own thread: history entries whose date lies 60 or more
// days before today (UTC) are rolled into the totals and removed from the history, and session
// logs of that age are deleted.
//
// The history part holds `data_file_lock()` from reading the history to rewriting it. An entry
// dated after the totals' `gezaehlt_bis` is counted, one at or before it only removed. When the
// totals file exists but cannot be read, nothing is rolled up or removed in this run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "talvero/common/clock.h"

namespace talvero::store {

inline constexpr int64_t kRetentionDays = 60;

// The day number (days since 1970-01-01) of the date at the start of `text`: its first 10
// bytes (which must end a character), split at "-" into a signed year, a month 1-12 and a day
// 1-31 (not checked against the month). "2025-03-04T05:06:07Z" and "2025-03-04" give one day.
std::optional<int64_t> parse_date_prefix(std::string_view text);

// The number of runs of characters between characters with the Unicode White_Space property.
uint64_t count_words(std::string_view text);

// Today's day number on `clock`; a time before 1970 is day 0.
int64_t utc_day_number(Clock& clock);

// The retention run. `history_pruned` is called, after the lock is released, when a run
// removed at least one history entry (the shell sends "history:pruned" from it); it may be
// empty. Outcomes are written to the session log under "retention".
void run_retention(Clock& clock, const std::function<void()>& history_pruned);

}  // namespace talvero::store
